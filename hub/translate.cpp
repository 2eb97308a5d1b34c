#include "translate.h"

#include <algorithm>
#include <cstdlib>

#include "protocol.h"

namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `steps` dim or bright steps of `house` as lampsrv requests of at most its
// repeat cap each ("ADIM32", "ADIM6").
void AppendSteps(char house, bool brighten, int steps,
                 std::vector<std::string>* requests) {
  const std::string prefix =
      std::string(1, AsciiUpper(house)) + (brighten ? "BRIGHT" : "DIM");
  while (steps > 0) {
    int count = std::min(steps, kMaxRepeatCount);
    requests->push_back(prefix + std::to_string(count));
    steps -= count;
  }
}

// The light's state after an ON from `before`: full from off or unknown,
// else the level it had (known or not).
UnitState LightAfterOn(const UnitState& before, int dim_steps) {
  if (before.on == true) return {true, before.level};
  return {true, dim_steps};
}

UnitState AfterStepsOnLast(bool brighten, int steps, const UnitState& before,
                           int dim_steps) {
  if (before.on != true) return {};
  if (!before.level) return {true, std::nullopt};
  int level = *before.level + (brighten ? steps : -steps);
  return {true, std::clamp(level, 1, dim_steps)};
}

}  // namespace

UnitPlan PlanUnit(UnitCode code, UnitKind kind, const UnitState& assumed,
                  const UnitTarget& target, int dim_steps) {
  const std::string unit = UnitCodeText(code);
  UnitPlan plan;
  bool off = target.kind == UnitTarget::Kind::kOff ||
             (target.kind == UnitTarget::Kind::kLevel && target.level == 0);
  if (off) {
    plan.requests.push_back(unit + "OFF");
    plan.after = {
        false, kind == UnitKind::kLight ? std::optional<int>(0) : std::nullopt};
    return plan;
  }
  if (kind == UnitKind::kSwitch) {
    plan.requests.push_back(unit + "ON");
    plan.after = {true, std::nullopt};
    return plan;
  }
  UnitState lit = LightAfterOn(assumed, dim_steps);
  if (target.kind == UnitTarget::Kind::kLevel && !lit.level) {
    // On at an unknown level: off first, so the ON gives full.
    plan.requests.push_back(unit + "OFF");
    lit = {true, dim_steps};
  }
  plan.requests.push_back(unit + "ON");
  plan.after = lit;
  if (target.kind == UnitTarget::Kind::kLevel) {
    int difference = target.level - *lit.level;
    AppendSteps(code.house, difference > 0, std::abs(difference),
                &plan.requests);
    plan.after.level = target.level;
  }
  return plan;
}

std::vector<std::string> PlanHouse(char house, HouseCommand command,
                                   int steps) {
  const std::string letter(1, AsciiUpper(house));
  std::vector<std::string> requests;
  switch (command) {
    case HouseCommand::kDim:
    case HouseCommand::kBright:
      AppendSteps(house, command == HouseCommand::kBright, steps, &requests);
      break;
    case HouseCommand::kAllLightsOn:
      requests.push_back(letter + "ALON");
      break;
    case HouseCommand::kAllLightsOff:
      requests.push_back(letter + "ALOFF");
      break;
    case HouseCommand::kAllUnitsOn:
      requests.push_back(letter + "AUON");
      break;
    case HouseCommand::kAllUnitsOff:
      requests.push_back(letter + "AUOFF");
      break;
  }
  return requests;
}

UnitState AfterHouseCommand(HouseCommand command, int steps, UnitKind kind,
                            LastAddressedIs last_addressed,
                            const UnitState& before, int dim_steps) {
  bool light = kind == UnitKind::kLight;
  switch (command) {
    case HouseCommand::kAllLightsOn:
      return light ? UnitState{true, dim_steps} : before;
    case HouseCommand::kAllLightsOff:
      return light ? UnitState{false, 0} : before;
    case HouseCommand::kAllUnitsOn:
      return light ? UnitState{true, dim_steps} : UnitState{true, std::nullopt};
    case HouseCommand::kAllUnitsOff:
      return light ? UnitState{false, 0} : UnitState{false, std::nullopt};
    case HouseCommand::kDim:
    case HouseCommand::kBright:
      break;
  }
  if (!light || steps < 1) return before;
  bool brighten = command == HouseCommand::kBright;
  switch (last_addressed) {
    case LastAddressedIs::kThis:
      return AfterStepsOnLast(brighten, steps, before, dim_steps);
    case LastAddressedIs::kOther:
      return before;
    case LastAddressedIs::kUnknown:
      return AfterStepsOnLast(brighten, steps, {before.on, std::nullopt},
                              dim_steps);
  }
  return before;
}

UnitState AfterHouseCommand(HouseCommand command, int steps, UnitKind kind,
                            bool last_addressed, const UnitState& before,
                            int dim_steps) {
  return AfterHouseCommand(
      command, steps, kind,
      last_addressed ? LastAddressedIs::kThis : LastAddressedIs::kOther, before,
      dim_steps);
}
