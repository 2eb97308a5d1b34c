/*
 * Reads one rtl_433 JSON event down to an X10 command word. ReadRtl433Event narrows step by step,
 * from JSON object to model to 32 bits to word, and returns at the first step that fails with the
 * verdict naming it. `word` is set only together with kFrame.
 */
#include "mqtt/rtl433_event.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/rf_word.h"

namespace {

// "data" as rtl_433 writes it, signed; unsigned too, from any other writer.
std::optional<uint32_t> BitsOfData(const nlohmann::json& data) {
  if (!data.is_number_integer()) return std::nullopt;
  if (data.is_number_unsigned()) {
    uint64_t value = data.get<uint64_t>();
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  int64_t value = data.get<int64_t>();
  // The range spans both readings of 32 bits, from INT32_MIN up to UINT32_MAX.
  if (value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) {
    return std::nullopt;
  }
  // The mask keeps the two's complement bits: -2147483648 becomes 0x80000000, and -1 becomes
  // 0xFFFFFFFF.
  return static_cast<uint32_t>(value & 0xFFFFFFFF);
}

}  // namespace

Rtl433Event ReadRtl433Event(std::string_view payload) {
  using Verdict = Rtl433Event::Verdict;
  Rtl433Event event;
  nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  // The event still holds its default verdict, kNotJson, here.
  if (json.is_discarded() || !json.is_object()) return event;
  auto model = json.find("model");
  // A "model" that is not a string simply compares unequal, so it counts as another device.
  if (model == json.end() || *model != "X10-RF") {
    event.verdict = Verdict::kOtherDevice;
    return event;
  }
  auto data = json.find("data");
  std::optional<uint32_t> bits;
  if (data != json.end()) bits = BitsOfData(*data);
  if (!bits) {
    event.verdict = Verdict::kNoData;
    return event;
  }
  std::optional<uint16_t> word = WordOfAirBits(*bits);
  if (!word) {
    event.verdict = Verdict::kBadComplement;
    return event;
  }
  event.verdict = Verdict::kFrame;
  event.word = *word;
  return event;
}

std::string VerdictText(Rtl433Event::Verdict verdict) {
  switch (verdict) {
    case Rtl433Event::Verdict::kFrame:
      return "an X10 RF frame";
    case Rtl433Event::Verdict::kNotJson:
      return "not a JSON object";
    case Rtl433Event::Verdict::kOtherDevice:
      return "not an X10-RF event";
    case Rtl433Event::Verdict::kNoData:
      return "no \"data\" of 32 bits";
    case Rtl433Event::Verdict::kBadComplement:
      return "its bytes and their complements do not match";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "";
}
