#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "core/radio_channel.h"
#include "mqtt/mqtt_settings.h"

// The ESPHome radio (dist/esphome/): an ESP32 with a CC1101 that sends the
// hub's X10 RF frames. The hub publishes each frame on TOPIC/x10/send as
// {"id":"...","code":[...]}, the code as remote_transmitter's raw timings;
// the device answers {"id":"..."} on TOPIC/x10/sent once it has sent it,
// and says on ESPHome's own TOPIC/status whether it is online. On a
// connection of its own to the MQTT bridge's broker, so that it knows
// nothing of Home Assistant's topics.
class EsphomeRadio : public RadioChannel {
 public:
  // settings.esphome is TOPIC, checked by the options.
  EsphomeRadio(EventLoop& loop, const MqttSettings& settings);
  ~EsphomeRadio() override;
  EsphomeRadio(const EsphomeRadio&) = delete;
  EsphomeRadio& operator=(const EsphomeRadio&) = delete;

  // Starts connecting; false with `error` as the bridge's Start.
  bool Start(std::string* error);

  void Send(const std::vector<int>& code, std::function<void()> sent) override;
  void Forget() override;
  std::string unavailable() const override;
  std::string name() const override;
  void OnAvailabilityChanged(std::function<void()> changed) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
