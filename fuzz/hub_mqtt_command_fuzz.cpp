// Any payload on a unit's set topic parses without a crash, a hang or
// reading out of bounds into either a target (a level never 0: that is off;
// the hub checks the range) or a reason. A JSON object that parsed reads the
// same once written out again in nlohmann's own spelling: the meaning never
// hangs on white space, key order or number form.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mqtt/mqtt_command.h"

namespace {

bool Same(const UnitTarget& a, const UnitTarget& b) {
  if (a.kind != b.kind) return false;
  return a.kind != UnitTarget::Kind::kLevel || a.level == b.level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);

  std::string error;
  std::optional<UnitTarget> target = ParseMqttCommand(payload, &error);
  if (!target) {
    if (error.empty()) abort();
    return 0;
  }
  if (target->kind == UnitTarget::Kind::kLevel && target->level == 0) abort();

  // The white space around the payload that the hub ignores, \f and \v
  // too, which JSON itself does not take.
  const char* blanks = " \t\r\n\f\v";
  std::string::size_type first = payload.find_first_not_of(blanks);
  if (first != std::string::npos && payload[first] == '{') {
    std::string_view text =
        payload.substr(first, payload.find_last_not_of(blanks) - first + 1);
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded()) abort();
    std::string again = object.dump();
    if (again.size() > kMaxMqttCommandBytes) return 0;
    std::optional<UnitTarget> reread = ParseMqttCommand(again, &error);
    if (!reread || !Same(*reread, *target)) abort();
  }
  return 0;
}
