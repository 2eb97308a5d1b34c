#include "http/request_body.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "http/header_text.h"

namespace {

using Json = nlohmann::json;

// Parses an object body; nothing when it is too long, not JSON or not an
// object (`error` says which).
std::optional<Json> ParseObject(std::string_view body, std::string* error) {
  if (body.size() > kMaxBodyBytes) {
    *error = kBodyTooLarge;
    return std::nullopt;
  }
  // The parser takes a NUL byte for the end of its input, and would accept
  // whatever follows it.
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || body.find('\0') != std::string_view::npos) {
    *error = "The request body is not valid JSON.";
    return std::nullopt;
  }
  if (!value.is_object()) {
    *error = "The request body must be a JSON object.";
    return std::nullopt;
  }
  return value;
}

// A whole number that fits an int (JSON integers only: 3.0 is not one).
std::optional<int> WholeNumber(const Json& value) {
  constexpr std::int64_t kLow = std::numeric_limits<int>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<int>::max();
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(kHigh)) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n >= kLow && n <= kHigh) return static_cast<int>(n);
  }
  return std::nullopt;
}

struct HouseCommandName {
  std::string_view name;
  HouseCommand command;
  bool takes_steps;
};
constexpr HouseCommandName kHouseCommands[] = {
    {"dim", HouseCommand::kDim, true},
    {"bright", HouseCommand::kBright, true},
    {"all_lights_on", HouseCommand::kAllLightsOn, false},
    {"all_lights_off", HouseCommand::kAllLightsOff, false},
    {"all_units_on", HouseCommand::kAllUnitsOn, false},
    {"all_units_off", HouseCommand::kAllUnitsOff, false},
};

}  // namespace

UnitBody ParseUnitBody(std::string_view body) {
  UnitBody parsed;
  std::optional<Json> object = ParseObject(body, &parsed.error);
  if (!object) return parsed;
  if (object->size() != 1) {
    parsed.error = "Give exactly one of \"on\" or \"level\".";
    return parsed;
  }
  auto field = object->begin();
  if (field.key() == "on") {
    if (!field->is_boolean()) {
      parsed.error = "\"on\" must be true or false.";
      return parsed;
    }
    parsed.target = UnitTarget{field->get<bool>() ? UnitTarget::Kind::kOn
                                                  : UnitTarget::Kind::kOff};
  } else if (field.key() == "level") {
    std::optional<int> level = WholeNumber(*field);
    if (!level) {
      parsed.error = "\"level\" must be a whole number.";
      return parsed;
    }
    parsed.target = UnitTarget{UnitTarget::Kind::kLevel, *level};
  } else {
    parsed.error =
        "Unknown field \"" + field.key() + "\": give \"on\" or \"level\".";
  }
  return parsed;
}

HouseBody ParseHouseBody(std::string_view body) {
  HouseBody parsed;
  std::optional<Json> object = ParseObject(body, &parsed.error);
  if (!object) return parsed;
  auto command = object->find("command");
  if (command == object->end() || !command->is_string()) {
    parsed.error =
        "\"command\" must be one of dim, bright, all_lights_on, "
        "all_lights_off, all_units_on, all_units_off.";
    return parsed;
  }
  const HouseCommandName* known = nullptr;
  for (const HouseCommandName& entry : kHouseCommands) {
    if (command->get_ref<const std::string&>() == entry.name) known = &entry;
  }
  if (known == nullptr) {
    parsed.error =
        "\"command\" must be one of dim, bright, all_lights_on, "
        "all_lights_off, all_units_on, all_units_off.";
    return parsed;
  }
  for (auto field = object->begin(); field != object->end(); ++field) {
    if (field.key() == "command") continue;
    if (field.key() == "steps" && known->takes_steps) continue;
    parsed.error = field.key() == "steps"
                       ? "\"steps\" goes only with dim and bright."
                       : "Unknown field \"" + field.key() + "\".";
    return parsed;
  }
  if (known->takes_steps) {
    auto steps = object->find("steps");
    std::optional<int> count;
    if (steps != object->end()) count = WholeNumber(*steps);
    if (!count) {
      parsed.error = std::string("\"") + std::string(known->name) +
                     "\" needs \"steps\", a whole number.";
      return parsed;
    }
    parsed.steps = *count;
  }
  parsed.command = known->command;
  return parsed;
}

bool IsJsonContentType(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  return EqualsIgnoringCase(TrimBlanks(content_type.substr(0, semicolon)),
                            "application/json");
}
