#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "mqtt/mqtt_url.h"

// One connection to an MQTT broker (libmosquitto, driven from the loop with
// its external-loop calls): the broker's name resolved off the loop, its
// addresses tried in turn, reconnects with a backoff for ever, TLS with the
// certificate checked against the name given, MQTT 5 with a bound on the
// packets the broker sends (MQTT 3.1.1, without it, for a broker that speaks
// no MQTT 5), and a last will. It knows nothing of what the topics mean.
class MqttClient {
 public:
  struct Settings {
    MqttBroker broker;
    std::string where;  // "broker.lan:1883", as given, for the log
    // How the connection's log lines begin, to tell two connections apart.
    std::string log_name = "mqtt";
    std::string client_id;
    // Said when the broker keeps closing connections soon after accepting
    // them: who else may be using client_id.
    std::string same_id_hint;
    std::string user;                     // "": none
    std::optional<std::string> password;  // with a user
    std::string ca_file;                  // mqtts: "" for the system's CAs
    // Published (retained, QoS 1) by the broker when the connection is lost
    // without a clean stop; no will while the topic is "".
    std::string will_topic;
    std::string will_payload;
  };
  struct Message {
    std::string_view topic;
    std::string_view payload;
    bool retained = false;
  };

  explicit MqttClient(EventLoop& loop);
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  // A connected client disconnects cleanly first (the will is not sent),
  // waiting up to a second for what is still to be written.
  ~MqttClient();

  // Runs from the loop: on every connection accepted (subscribe and publish
  // afresh there; the broker's session is not kept), and on every message.
  void OnConnected(std::function<void()> connected);
  // Runs from the loop when a connection that was up is lost.
  void OnDisconnected(std::function<void()> disconnected);
  void OnMessage(std::function<void(const Message&)> message);

  // Starts connecting. False with `error` when TLS or libmosquitto cannot
  // be set up.
  bool Start(const Settings& settings, std::string* error);

  bool connected() const;

  // Both do nothing while not connected; a failure is logged.
  void Publish(const std::string& topic, const std::string& payload, int qos,
               bool retain);
  void Subscribe(const std::string& filter, int qos);

  static bool TopicMatches(const std::string& filter, const std::string& topic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
