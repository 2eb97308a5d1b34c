#pragma once

#include <set>
#include <string>

#include "core/unit_code.h"
#include "mqtt/mqtt_url.h"

// The MQTT bridge's settings (the bridge is off while `url` is empty); the
// values here are the defaults.
struct MqttSettings {
  std::string url;    // mqtt://host:port or mqtts://host:port
  MqttBroker broker;  // the parts of `url`, filled in with its check
  std::string user;
  std::string password_file;  // read by the bridge, which keeps it
  std::string ca_file;
  std::string node = "lampsrv";
  std::string discovery_prefix = "homeassistant";
  // The topic filter of rtl_433's events ("rtl_433/+/events"), subscribed
  // on the same broker to hear X10 radio; off while empty.
  std::string rf_events;
  // Motion sensors heard on the air: binary sensors, not lights.
  std::set<UnitCode> sensors;
};
