#include "mqtt/discovery.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/version.h"
#include "core/unit_code.h"

namespace {

nlohmann::json Origin() {
  return {{"name", "lampsrv-hub"}, {"sw_version", HubSoftwareVersion()}};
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
