#include "core/radio_words.h"

#include <cctype>

#include "cm17a.h"
#include "core/rf_word.h"

namespace {

uint16_t LampsrvWord(const PlanStep& step) {
  return static_cast<uint16_t>(Cm17aMakeCommand(step.request.c_str()));
}

// The word of a house step: its house's bits and the function's.
uint16_t HouseWord(const PlanStep& step) {
  uint16_t house = static_cast<uint16_t>(dwHouseCode[step.request[0] - 'A']);
  switch (step.house_command) {
    case HouseCommand::kDim:
      return house | kRemoteDim;
    case HouseCommand::kBright:
      return house | kRemoteBright;
    case HouseCommand::kAllLightsOn:
      return house | kRemoteAllLightsOn;
    case HouseCommand::kAllUnitsOff:
      return house | kRemoteAllUnitsOff;
    case HouseCommand::kAllLightsOff:
    case HouseCommand::kAllUnitsOn:
      break;
  }
  return LampsrvWord(step);
}

}  // namespace

std::vector<uint16_t> RadioWordsOf(const PlanStep& step) {
  // "A1ON", or a house's "ADIM5" (also in a unit's plan, after its ON).
  bool unit = std::isdigit(static_cast<unsigned char>(step.request[1])) != 0;
  uint16_t word = unit ? LampsrvWord(step) : HouseWord(step);
  return std::vector<uint16_t>(static_cast<std::size_t>(step.frames), word);
}
