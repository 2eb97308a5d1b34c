/*
 * Turns one MQTT payload into a UnitTarget, or into nothing plus a reason. ParseMqttCommand bounds
 * the size, trims, and lets the first character choose the path: '{' goes through the JSON parser
 * to ParseObject, anything else must be a bare ON or OFF. Both paths share OnOff for the words and
 * Fail for refusals. Nothing is kept between calls.
 */
#include "mqtt/mqtt_command.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ||
         c == '\v';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// `upper` must already be in capitals, since only `text` is folded. Folding covers a to z alone,
// so the locale plays no part.
bool SameLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// ON or OFF to true or false.
std::optional<bool> OnOff(std::string_view text) {
  if (SameLetters(text, "ON")) return true;
  if (SameLetters(text, "OFF")) return false;
  return std::nullopt;
}

// Lets a caller refuse in one return statement. `error` is written unconditionally, so it must not
// be null.
std::optional<UnitTarget> Fail(std::string* error, std::string why) {
  *error = std::move(why);
  return std::nullopt;
}

std::optional<UnitTarget> ParseObject(const nlohmann::json& object,
                                      std::string* error) {
  auto state = object.find("state");
  if (state == object.end()) return Fail(error, "no \"state\" in the object");
  std::optional<bool> on;
  // The type is checked first because get_ref throws on a value that is not a string; any other
  // type leaves `on` empty and is refused below.
  if (state->is_string()) on = OnOff(state->get_ref<const std::string&>());
  if (!on) return Fail(error, "\"state\" is not \"ON\" or \"OFF\"");
  // Returning before brightness is looked at means {"state":"OFF","brightness":"x"} is still a
  // plain off.
  if (!*on) return UnitTarget{UnitTarget::Kind::kOff};

  auto brightness = object.find("brightness");
  if (brightness == object.end()) return UnitTarget{UnitTarget::Kind::kOn};
  double value = 0;
  if (brightness->is_number_integer()) {
    // Unsigned too: a huge value must not wrap into range.
    if (brightness->is_number_unsigned()) {
      value = static_cast<double>(brightness->get<std::uint64_t>());
    } else {
      value = static_cast<double>(brightness->get<std::int64_t>());
    }
  } else if (brightness->is_number_float()) {
    value = brightness->get<double>();
    // A float is taken when it is whole: 12.0 becomes level 12, 12.5 is refused.
    if (value != std::floor(value)) {
      return Fail(error, "\"brightness\" is not a whole number");
    }
  } else {
    return Fail(error, "\"brightness\" is not a number");
  }
  // Within int, the hub says whether the unit takes the level.
  if (value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return Fail(error, "\"brightness\" is too large to be a level");
  }
  int level = static_cast<int>(value);
  if (level == 0) return UnitTarget{UnitTarget::Kind::kOff};
  return UnitTarget{UnitTarget::Kind::kLevel, level};
}

}  // namespace

std::optional<UnitTarget> ParseMqttCommand(std::string_view payload,
                                           std::string* error) {
  // Measured before trimming, so surrounding white space counts towards the limit; exactly 1024
  // bytes still pass.
  if (payload.size() > kMaxMqttCommandBytes) {
    return Fail(error, "longer than " + std::to_string(kMaxMqttCommandBytes) +
                           " bytes");
  }
  std::string_view text = Trimmed(payload);
  if (!text.empty() && text.front() == '{') {
    // With exceptions turned off by the last argument, bad JSON comes back as a discarded value,
    // tested next.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      return Fail(error, "not valid JSON");
    }
    return ParseObject(object, error);
  }
  std::optional<bool> on = OnOff(text);
  if (!on) return Fail(error, "not ON, OFF or a JSON object");
  return UnitTarget{*on ? UnitTarget::Kind::kOn : UnitTarget::Kind::kOff};
}
