#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/hub_types.h"
#include "core/unit_code.h"

// The MQTT side of the hub, without sockets: topic names and the payloads
// for Home Assistant's MQTT discovery and for the units' states.
//
// With N the node and P the discovery prefix (both checked by the option
// parser: letters, digits, '_' and '-', the prefix also inner '/'), and c a
// unit code in lower case (a1):
//
//   lampsrv/N/status           online, or offline (also the last will)
//   lampsrv/N/c/set            commands in
//   lampsrv/N/c/state          the assumed state, retained
//   P/light/lampsrv_N/c/config   a lamp's discovery config
//   P/switch/lampsrv_N/c/config  an appliance's
//   P/binary_sensor/lampsrv_N/lampsrv/config   the hub's own device
// and, hearing X10 radio (h a house letter in lower case):
//   lampsrv/N/house_h/event    {"event_type":"A1 on"}: each press heard
//   P/event/lampsrv_N/house_h/config          the house's event entity
//   P/binary_sensor/lampsrv_N/c/config        a motion sensor's (state ON,
//                                             OFF on lampsrv/N/c/state)
//   lampsrv/N/last_heard/state                heard, or not heard
//   P/sensor/lampsrv_N/last_heard/config      "Last command heard"
//   P/status                   Home Assistant's birth message
class MqttTopics {
 public:
  MqttTopics(std::string node, std::string prefix);

  const std::string& node() const { return node_; }
  // "lampsrv_N": the hub's device id and the discovery node id.
  std::string NodeId() const;

  std::string Status() const;
  std::string Set(UnitCode code) const;
  std::string State(UnitCode code) const;
  std::string Config(const HubUnit& unit) const;
  std::string HubConfig() const;
  std::string Birth() const;
  std::string Event(HouseCode house) const;
  std::string EventConfig(HouseCode house) const;
  std::string SensorConfig(UnitCode code) const;
  std::string LastHeardState() const;
  std::string LastHeardConfig() const;
  // Whether `topic` is the event entity's config of some house: announced
  // once the house was heard, and kept (on the broker, across restarts)
  // whether the house is listed or not.
  bool IsEventConfig(std::string_view topic) const;

  // Subscription filters: every set topic, every discovery config of this
  // node (to find those of units no longer listed), and every state topic.
  std::string SetFilter() const;
  std::string ConfigFilter() const;
  std::string StateFilter() const;

  // The unit code of a set topic ("lampsrv/N/a1/set" to A1), parsed here
  // once; nothing for any other topic or a code that is no unit code.
  std::optional<UnitCode> CodeOfSetTopic(std::string_view topic) const;

 private:
  std::string node_;
  std::string prefix_;
};

// "lampsrv_N_a1": never from the label, so a renamed unit keeps its entity.
std::string UnitUniqueId(const MqttTopics& topics, UnitCode code);

// The retained discovery config of a unit (JSON text): a light with the
// JSON schema and `dim_steps` as its brightness scale, or a switch.
std::string UnitConfig(const MqttTopics& topics, const HubUnit& unit,
                       int dim_steps);
// The config of the hub's own device (a connectivity sensor on the status
// topic), which every unit's device names as its via_device.
std::string HubConfig(const MqttTopics& topics);

// The event entity of a house: every type EventTypesOf gives.
std::string EventConfig(const MqttTopics& topics, HouseCode house);
// {"event_type":"A1 on"}.
std::string EventPayload(const std::string& event_type);
// A motion sensor: ON and OFF on its state topic.
std::string SensorConfig(const MqttTopics& topics, UnitCode code);
// The diagnostic sensor "Last command heard": heard, or not heard.
std::string LastHeardConfig(const MqttTopics& topics);

// A unit's state payload. A light: {"state":"ON","brightness":L} (the
// brightness only while on at a known level), {"state":"OFF"}, or
// {"state":null} while not known. A switch: ON, OFF, or None while not
// known (Home Assistant's word for an unknown state).
std::string StatePayload(UnitKind kind, const UnitState& state);

// lampsrv-hub's version, for the origin and device blocks ("1.0.0").
std::string HubSoftwareVersion();
