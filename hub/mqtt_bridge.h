#pragma once

#include <memory>
#include <optional>
#include <string>

#include "event_loop.h"
#include "hub.h"
#include "hub_options.h"

// Home Assistant over MQTT discovery (libmosquitto, driven from the loop):
// every unit announced, commands in, assumed states out.
class MqttBridge {
 public:
  MqttBridge(EventLoop& loop, Hub& hub, const HubOptions& options);
  ~MqttBridge();
  // Starts connecting (and reconnecting, with a backoff, for ever). False
  // with `error` for unusable settings: a bad URL, an unreadable password
  // file or CA file.
  bool Start(std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The broker of --mqtt: "mqtt://HOST[:PORT]" (port 1883 when absent) or
// "mqtts://HOST[:PORT]" (8883), an IPv6 address in brackets; a trailing
// '/' is allowed. Nothing for anything else (a path, a user in the URL).
struct MqttBroker {
  std::string host;
  int port = 0;
  bool tls = false;
};
std::optional<MqttBroker> ParseMqttUrl(const std::string& url);
