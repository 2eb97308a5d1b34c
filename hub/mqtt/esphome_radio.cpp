#include "mqtt/esphome_radio.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/host_port.h"
#include "base/log.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/password_file.h"

namespace {

constexpr int kQos = 1;
// After a connection, how long ESPHome's retained status may take to come:
// until then the radio's own words are awaited rather than told.
constexpr std::chrono::milliseconds kStatusSettle{2000};

// The id in a device's answer, if it is {"id": "..."}.
std::optional<std::string> AnsweredId(std::string_view payload) {
  nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  auto id = answer.find("id");
  if (id == answer.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

struct EsphomeRadio::Impl {
  EventLoop& loop;
  MqttSettings options;
  std::string send_topic;
  std::string sent_topic;
  std::string status_topic;
  // What ESPHome last said on its status topic over this connection.
  std::optional<bool> online;
  std::string said;  // unavailable() as last told
  std::function<void()> changed;
  // Every message's id is unique to this run of the hub: an answer to a
  // message of another run, or of another hub, is ignored.
  std::string run;
  unsigned long long next_id = 0;
  std::string awaited;  // the id whose answer `sent` waits for
  std::function<void()> sent;
  EventLoop::TimerId settle = 0;
  MqttClient client;

  Impl(EventLoop& loop, const MqttSettings& given)
      : loop(loop),
        options(given),
        send_topic(given.esphome + "/x10/send"),
        sent_topic(given.esphome + "/x10/sent"),
        status_topic(given.esphome + "/status"),
        run(std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count())),
        client(loop) {
    said = Unavailable();
  }

  ~Impl() { loop.Cancel(settle); }

  std::string Name() const { return "the ESPHome radio " + options.esphome; }

  std::string Unavailable() const {
    if (!client.connected()) {
      return Name() + " is not reachable (no connection to the MQTT broker)";
    }
    if (!online) return Name() + " has not said it is online";
    return *online ? "" : Name() + " is offline";
  }

  bool Start(std::string* error) {
    MqttClient::Settings settings;
    settings.broker = options.broker;
    settings.where = JoinHostPort(options.broker.host, options.broker.port);
    settings.client_id = "lampsrv-hub-" + options.node + "-radio";
    settings.log_name = "mqtt (ESPHome radio)";
    settings.same_id_hint = "another lampsrv-hub with --node " + options.node;
    settings.user = options.user;
    if (!options.password_file.empty()) {
      std::string password;
      if (!ReadMqttPassword(options.password_file, &password, error)) {
        return false;
      }
      settings.password = password;
      std::fill(password.begin(), password.end(), '\0');
    }
    settings.ca_file = options.ca_file;
    client.OnConnected([this] { Connected(); });
    client.OnDisconnected([this] {
      online.reset();
      Recheck();
    });
    client.OnMessage(
        [this](const MqttClient::Message& message) { Received(message); });
    bool started = client.Start(settings, error);
    if (settings.password) {
      std::fill(settings.password->begin(), settings.password->end(), '\0');
    }
    return started;
  }

  void Connected() {
    online.reset();
    client.Subscribe(status_topic, kQos);
    client.Subscribe(sent_topic, kQos);
    loop.Cancel(settle);
    settle = loop.After(kStatusSettle, [this] {
      settle = 0;
      Recheck();
    });
  }

  void Received(const MqttClient::Message& message) {
    if (message.topic == status_topic) {
      if (message.payload == "online") online = true;
      if (message.payload == "offline") online = false;
      Recheck();
      return;
    }
    if (message.topic != sent_topic || awaited.empty()) return;
    if (AnsweredId(message.payload) != awaited) return;
    awaited.clear();
    std::function<void()> done = std::move(sent);
    sent = nullptr;
    if (done) done();
  }

  // Says each change once, in the log and to the hub.
  void Recheck() {
    std::string now = Unavailable();
    if (now == said) return;
    said = now;
    HubLog("radio: " + (now.empty() ? Name() + " is online: commands go out "
                                               "through it"
                                    : now + ": commands are refused"));
    if (changed) changed();
  }

  void Send(const std::vector<int>& code, std::function<void()> done) {
    awaited = run + "-" + std::to_string(++next_id);
    sent = std::move(done);
    nlohmann::json message = {{"id", awaited}, {"code", code}};
    client.Publish(send_topic, message.dump(), kQos, false);
  }
};

EsphomeRadio::EsphomeRadio(EventLoop& loop, const MqttSettings& settings)
    : impl_(std::make_unique<Impl>(loop, settings)) {}

EsphomeRadio::~EsphomeRadio() = default;

bool EsphomeRadio::Start(std::string* error) { return impl_->Start(error); }

void EsphomeRadio::Send(const std::vector<int>& code,
                        std::function<void()> sent) {
  impl_->Send(code, std::move(sent));
}

void EsphomeRadio::Forget() {
  impl_->awaited.clear();
  impl_->sent = nullptr;
}

std::string EsphomeRadio::unavailable() const { return impl_->Unavailable(); }

std::string EsphomeRadio::name() const { return impl_->Name(); }

void EsphomeRadio::OnAvailabilityChanged(std::function<void()> changed) {
  impl_->changed = std::move(changed);
}
