#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "core/hub.h"
#include "mqtt/mqtt_settings.h"

// Home Assistant over MQTT discovery, on an MqttClient: every unit
// announced, its availability, commands in, assumed states out.
class MqttBridge {
 public:
  MqttBridge(EventLoop& loop, Hub& hub, const MqttSettings& settings);
  ~MqttBridge();
  // Starts connecting (and reconnecting, with a backoff, for ever), with
  // settings that the options have checked. False with `error` when it
  // cannot: a password file or CA file it cannot read, a CA file without a
  // usable certificate, TLS or libmosquitto failing to set up.
  bool Start(std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
