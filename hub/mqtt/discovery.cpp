#include "mqtt/discovery.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/version.h"
#include "core/air_press.h"
#include "core/unit_code.h"

namespace {

nlohmann::json Origin() {
  return {{"name", "lampsrv-hub"}, {"sw_version", HubSoftwareVersion()}};
}

// The hub's own device, which the entities of the air belong to.
nlohmann::json HubDevice(const MqttTopics& topics) {
  return {{"identifiers", nlohmann::json::array({topics.NodeId()})}};
}

std::string HouseId(HouseCode house) {
  return std::string("house_") + static_cast<char>(house.letter - 'A' + 'a');
}

nlohmann::json Availability(const MqttTopics& topics) {
  return nlohmann::json::array({{{"topic", topics.Status()}}});
}

}  // namespace

MqttTopics::MqttTopics(std::string node, std::string prefix)
    : node_(std::move(node)), prefix_(std::move(prefix)) {}

std::string MqttTopics::NodeId() const { return "lampsrv_" + node_; }

std::string MqttTopics::Status() const {
  return "lampsrv/" + node_ + "/status";
}

std::string MqttTopics::Set(UnitCode code) const {
  return "lampsrv/" + node_ + "/" + code.LowerText() + "/set";
}

std::string MqttTopics::State(UnitCode code) const {
  return "lampsrv/" + node_ + "/" + code.LowerText() + "/state";
}

std::string MqttTopics::Config(const HubUnit& unit) const {
  const char* component = unit.kind == UnitKind::kLight ? "light" : "switch";
  return prefix_ + "/" + component + "/" + NodeId() + "/" +
         unit.code.LowerText() + "/config";
}

std::string MqttTopics::HubConfig() const {
  return prefix_ + "/binary_sensor/" + NodeId() + "/lampsrv/config";
}

std::string MqttTopics::Birth() const { return prefix_ + "/status"; }

std::string MqttTopics::Event(HouseCode house) const {
  return "lampsrv/" + node_ + "/" + HouseId(house) + "/event";
}

std::string MqttTopics::EventConfig(HouseCode house) const {
  return prefix_ + "/event/" + NodeId() + "/" + HouseId(house) + "/config";
}

std::string MqttTopics::SensorConfig(UnitCode code) const {
  return prefix_ + "/binary_sensor/" + NodeId() + "/" + code.LowerText() +
         "/config";
}

std::string MqttTopics::LastHeardState() const {
  return "lampsrv/" + node_ + "/last_heard/state";
}

std::string MqttTopics::LastHeardConfig() const {
  return prefix_ + "/sensor/" + NodeId() + "/last_heard/config";
}

bool MqttTopics::IsEventConfig(std::string_view topic) const {
  for (char letter = 'A'; letter <= 'P'; ++letter) {
    if (topic == EventConfig(HouseCode{letter})) return true;
  }
  return false;
}

std::string MqttTopics::SetFilter() const {
  return "lampsrv/" + node_ + "/+/set";
}

std::string MqttTopics::ConfigFilter() const {
  return prefix_ + "/+/" + NodeId() + "/+/config";
}

std::string MqttTopics::StateFilter() const {
  return "lampsrv/" + node_ + "/+/state";
}

std::optional<UnitCode> MqttTopics::CodeOfSetTopic(
    std::string_view topic) const {
  std::string head = "lampsrv/" + node_ + "/";
  std::string_view tail = "/set";
  if (topic.size() <= head.size() + tail.size() ||
      topic.substr(0, head.size()) != head ||
      topic.substr(topic.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  std::string_view code =
      topic.substr(head.size(), topic.size() - head.size() - tail.size());
  std::optional<UnitCode> parsed = ParseUnitCode(code);
  // Topics carry codes in lower case only: "A1" is not the unit's topic.
  if (!parsed || parsed->LowerText() != code) return std::nullopt;
  return parsed;
}

std::string UnitUniqueId(const MqttTopics& topics, UnitCode code) {
  return topics.NodeId() + "_" + code.LowerText();
}

std::string UnitConfig(const MqttTopics& topics, const HubUnit& unit,
                       int dim_steps) {
  bool light = unit.kind == UnitKind::kLight;
  std::string id = UnitUniqueId(topics, unit.code);
  // The unit is a device of its own, named by its label, so its entity
  // takes no name of its own (Home Assistant would show "Floor lamp Floor
  // lamp").
  nlohmann::json config = {
      {"name", nullptr},
      {"unique_id", id},
      {"command_topic", topics.Set(unit.code)},
      {"state_topic", topics.State(unit.code)},
      {"availability", Availability(topics)},
      {"optimistic", true},
      {"device",
       {{"identifiers", nlohmann::json::array({id})},
        {"name", unit.label},
        {"model", light ? "X10 lamp module" : "X10 appliance module"},
        {"via_device", topics.NodeId()}}},
      {"origin", Origin()}};
  if (light) {
    config["schema"] = "json";
    config["supported_color_modes"] = nlohmann::json::array({"brightness"});
    config["brightness_scale"] = dim_steps;
  }
  // Labels come from the house file, whatever its bytes: never let an
  // invalid UTF-8 label stop the config from being written.
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HubConfig(const MqttTopics& topics) {
  nlohmann::json config = {
      {"unique_id", topics.NodeId() + "_lampsrv"},
      {"device_class", "connectivity"},
      {"entity_category", "diagnostic"},
      {"state_topic", topics.Status()},
      {"payload_on", "online"},
      {"payload_off", "offline"},
      {"device",
       {{"identifiers", nlohmann::json::array({topics.NodeId()})},
        {"name", topics.node()},
        {"model", "lampsrv-hub"},
        {"sw_version", HubSoftwareVersion()}}},
      {"origin", Origin()}};
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EventConfig(const MqttTopics& topics, HouseCode house) {
  nlohmann::json config = {
      {"name", "House " + house.Text()},
      {"unique_id", topics.NodeId() + "_" + HouseId(house)},
      {"state_topic", topics.Event(house)},
      {"event_types", EventTypesOf(house)},
      {"device_class", "button"},
      {"device", HubDevice(topics)},
      {"origin", Origin()}};
  return config.dump();
}

std::string EventPayload(const std::string& event_type) {
  return nlohmann::json{{"event_type", event_type}}.dump();
}

std::string SensorConfig(const MqttTopics& topics, UnitCode code) {
  nlohmann::json config = {{"name", "Motion " + code.Text()},
                           {"unique_id", UnitUniqueId(topics, code)},
                           {"state_topic", topics.State(code)},
                           {"device_class", "motion"},
                           {"payload_on", "ON"},
                           {"payload_off", "OFF"},
                           {"device", HubDevice(topics)},
                           {"origin", Origin()}};
  return config.dump();
}

std::string LastHeardConfig(const MqttTopics& topics) {
  nlohmann::json config = {{"name", "Last command heard"},
                           {"unique_id", topics.NodeId() + "_last_heard"},
                           {"state_topic", topics.LastHeardState()},
                           {"entity_category", "diagnostic"},
                           {"icon", "mdi:radio-tower"},
                           {"device", HubDevice(topics)},
                           {"origin", Origin()}};
  return config.dump();
}

std::string StatePayload(UnitKind kind, const UnitState& state) {
  if (kind == UnitKind::kSwitch) {
    if (!state.on) return "None";
    return *state.on ? "ON" : "OFF";
  }
  nlohmann::json payload;
  if (!state.on) {
    payload["state"] = nullptr;
  } else if (!*state.on) {
    payload["state"] = "OFF";
  } else {
    payload["state"] = "ON";
    if (state.level && *state.level > 0) payload["brightness"] = *state.level;
  }
  return payload.dump();
}

std::string HubSoftwareVersion() {
  std::string version = kHubVersion;
  std::string::size_type space = version.rfind(' ');
  return space == std::string::npos ? version : version.substr(space + 1);
}
