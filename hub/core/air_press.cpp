/*
 * Translates between 16-bit X10 words, request texts, presses and event names, keeping no state.
 * PressOfWord takes the house from the top nibble, then lets kFunctionBit choose between two
 * layouts, each with its own mask. A word with bits outside its mask comes back empty.
 */
#include "core/air_press.h"

#include <cctype>

#include "cm17a.h"
#include "core/rf_word.h"

namespace {

constexpr uint16_t kFunctionBit = 0x80;
constexpr uint16_t kOffBit = 0x20;
// The unit bits of the word, and the bits a unit word may carry.
constexpr uint16_t kUnitBits = 0x0400 | 0x0040 | 0x0010 | 0x0008;
constexpr uint16_t kUnitWordBits = 0xF000 | kUnitBits | kOffBit;
// A function word's first byte is the house's nibble; its 0x04 bit (a unit
// bit in unit words) is taken as the remotes' receivers take it: ignored.
constexpr uint16_t kFunctionWordBits = 0xF000 | 0x0400 | 0x00FF;

std::optional<HouseCode> HouseOfWord(uint16_t word) {
  for (int i = 0; i < maxHouseCode; ++i) {
    if ((dwHouseCode[i] & 0xF000) == (word & 0xF000u)) {
      return HouseCode{static_cast<char>('A' + i)};
    }
  }
  return std::nullopt;
}

std::optional<HouseCommand> FunctionOf(uint16_t second_byte) {
  switch (second_byte) {
    case kRemoteDim:
    case 0xB8:  // lampsrv's
      return HouseCommand::kDim;
    case kRemoteBright:
    case 0xA8:
      return HouseCommand::kBright;
    case kRemoteAllLightsOn:
    case 0x94:
      return HouseCommand::kAllLightsOn;
    case 0x84:
      return HouseCommand::kAllLightsOff;
    case 0x91:
      return HouseCommand::kAllUnitsOn;
    case kRemoteAllUnitsOff:  // lampsrv's too
      return HouseCommand::kAllUnitsOff;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<AirPress> PressOfWord(uint16_t word) {
  std::optional<HouseCode> house = HouseOfWord(word);
  if (!house) return std::nullopt;
  AirPress press;
  press.house = *house;
  // This bit has to be tested first: function codes reuse the unit and off bits, so 0xB8, a dim,
  // contains 0x20 and would otherwise look like an off.
  if (word & kFunctionBit) {
    if (word & ~kFunctionWordBits) return std::nullopt;
    std::optional<HouseCommand> command = FunctionOf(word & 0xFF);
    if (!command) return std::nullopt;
    press.kind = AirPress::Kind::kHouse;
    press.command = *command;
    return press;
  }
  // One stray bit rejects the whole word: a second byte of 0x20 passes as an off, 0x21 fails on
  // its 0x01.
  if (word & ~kUnitWordBits) return std::nullopt;
  for (int i = 0; i < maxUnitCode; ++i) {
    if (dwUnitCode[i] == (word & kUnitBits)) {
      press.unit = UnitCode{house->letter, i + 1};
    }
  }
  press.kind = (word & kOffBit) ? AirPress::Kind::kOff : AirPress::Kind::kOn;
  return press;
}

std::optional<uint16_t> WordOfRequest(const std::string& request) {
  std::string text = request;
  // "ADIM5" and "ABRIGHT12": the count is lampsrv's, not the word's.
  if (text.size() > 1 && !std::isdigit(static_cast<unsigned char>(text[1]))) {
    // Unit requests skip this loop, since their digits name the unit; ADIM5 is cut to ADIM.
    while (!text.empty() &&
           std::isdigit(static_cast<unsigned char>(text.back()))) {
      text.pop_back();
    }
  }
  uint32_t word = Cm17aMakeCommand(text.c_str());
  // Compared at full 32-bit width, before the cast below drops the upper half of the value.
  if (word == kCm17aInvalidCommand) return std::nullopt;
  return static_cast<uint16_t>(word);
}

bool ReceiverReports(uint16_t word) {
  // Unit words pass on the first test alone. Among function words, 0xB8 & 0x07 is 0, so it is
  // reported, while 0x94 leaves 4 and 0x91 leaves 1.
  return (word & kFunctionBit) == 0 || (word & 0x07) == 0;
}

std::string EventTypeOf(const AirPress& press) {
  if (press.kind == AirPress::Kind::kOn) return press.unit.Text() + " on";
  if (press.kind == AirPress::Kind::kOff) return press.unit.Text() + " off";
  const std::string house = press.house.Text();
  switch (press.command) {
    case HouseCommand::kDim:
      return house + " dim";
    case HouseCommand::kBright:
      return house + " bright";
    case HouseCommand::kAllLightsOn:
      return house + " all lights on";
    case HouseCommand::kAllUnitsOff:
      return house + " all units off";
    case HouseCommand::kAllLightsOff:
    case HouseCommand::kAllUnitsOn:
      return "";
  }
  return "";
}

// These texts are built separately from EventTypeOf's, so a change of wording must be made in
// both, or a press would name a type missing from this list.
std::vector<std::string> EventTypesOf(HouseCode house) {
  std::vector<std::string> types;
  for (int unit = 1; unit <= maxUnitCode; ++unit) {
    const std::string code = house.Text() + std::to_string(unit);
    types.push_back(code + " on");
    types.push_back(code + " off");
  }
  for (const char* function :
       {" dim", " bright", " all lights on", " all units off"}) {
    types.push_back(house.Text() + function);
  }
  return types;
}
