/*
 * Turns a wanted change into lampsrv requests and works out the state to assume after each.
 * PlanUnit fixes every step's resulting state while planning, from the state assumed at that
 * moment. PlanHouse cannot, since one house step affects units differently, so AfterHouseCommand
 * works it out for each unit from its state before the step. StepAfter picks between the two by
 * the step's effect.
 */
#include "core/translate.h"

#include <algorithm>
#include <cstdlib>

#include "protocol.h"

namespace {

// `steps` dim or bright steps of `house` as lampsrv requests of at most its
// repeat cap each ("ADIM32", "ADIM6").
// Each step's `after` is left for the caller.
void AppendSteps(HouseCode house, bool brighten, int steps, Plan* plan) {
  const std::string prefix = house.Text() + (brighten ? "BRIGHT" : "DIM");
  while (steps > 0) {
    int count = std::min(steps, kMaxRepeatCount);
    PlanStep step;
    step.request = prefix + std::to_string(count);
    // Each dim or bright step takes a frame of its own, so a request's frames equal its steps.
    step.frames = count;
    step.house_command = brighten ? HouseCommand::kBright : HouseCommand::kDim;
    step.steps = count;
    plan->push_back(step);
    steps -= count;
  }
}

// `step`, and `rf_repeat` - 1 repeats of it.
void AppendRepeated(const PlanStep& step, int rf_repeat, Plan* plan) {
  // The first copy goes in whatever rf_repeat is; a value of 3 adds two more, both marked as
  // repeats.
  plan->push_back(step);
  for (int i = 1; i < rf_repeat; ++i) {
    plan->push_back(step);
    plan->back().repeat = true;
  }
}

PlanStep UnitStep(std::string request, const UnitState& after) {
  PlanStep step;
  step.request = std::move(request);
  step.after = after;
  return step;
}

// The light's state after an ON from `before`: full from off or unknown,
// else the level it had (known or not).
UnitState LightAfterOn(const UnitState& before, int dim_steps) {
  // An empty `on` does not equal true, so an unknown light is treated like one that is off.
  if (before.on == true) return {true, before.level};
  return {true, dim_steps};
}

UnitState AfterStepsOnLast(bool brighten, int steps, const UnitState& before,
                           int dim_steps) {
  // Off and unknown both end with `on` and `level` empty.
  if (before.on != true) return {};
  if (!before.level) return {true, std::nullopt};
  int level = *before.level + (brighten ? steps : -steps);
  // The lower bound is 1 because dimming does not switch a lamp off: level 3 dimmed by 5 steps
  // gives 1, not -2.
  return {true, std::clamp(level, 1, dim_steps)};
}

}  // namespace

int PlanFrames(const Plan& plan) {
  int frames = 0;
  for (const PlanStep& step : plan) frames += step.frames;
  return frames;
}

Plan PlanUnit(UnitCode code, UnitKind kind, const UnitState& assumed,
              const UnitTarget& target, int dim_steps, int rf_repeat) {
  const std::string unit = code.Text();
  Plan plan;
  // Level 0 takes the same path as off, so the dim arithmetic below only sees targets above 0.
  bool off = target.kind == UnitTarget::Kind::kOff ||
             (target.kind == UnitTarget::Kind::kLevel && target.level == 0);
  // A switch has no level, so its level stays empty rather than 0.
  UnitState dark{
      false, kind == UnitKind::kLight ? std::optional<int>(0) : std::nullopt};
  if (off) {
    AppendRepeated(UnitStep(unit + "OFF", dark), rf_repeat, &plan);
    return plan;
  }
  if (kind == UnitKind::kSwitch) {
    AppendRepeated(UnitStep(unit + "ON", {true, std::nullopt}), rf_repeat,
                   &plan);
    return plan;
  }
  UnitState lit = LightAfterOn(assumed, dim_steps);
  // The level is missing here only for a light assumed on at an unknown level. Without a known
  // starting point the difference below could not be computed, and after this branch `lit.level`
  // holds a value.
  if (target.kind == UnitTarget::Kind::kLevel && !lit.level) {
    // On at an unknown level: off first, so the ON gives full.
    AppendRepeated(UnitStep(unit + "OFF", dark), rf_repeat, &plan);
    lit = {true, dim_steps};
  }
  AppendRepeated(UnitStep(unit + "ON", lit), rf_repeat, &plan);
  if (target.kind == UnitTarget::Kind::kLevel) {
    // With 22 dim steps, a light assumed off and a target of 15, the ON gives 22 and the
    // difference is -7: "A1ON", "ADIM7". From a known level of 10 it is +5: "A1ON", "ABRIGHT5". At
    // 0 the ON goes alone.
    int difference = target.level - *lit.level;
    std::size_t first = plan.size();
    AppendSteps(code.House(), difference > 0, std::abs(difference), &plan);
    // The steps act on this unit, addressed by the ON just before them.
    int level = *lit.level;
    // A split run gets a running level, so the assumed state is right even when only some requests
    // were answered: from 40 to 2, "ADIM32" leaves 8 and "ADIM6" leaves 2.
    for (std::size_t i = first; i < plan.size(); ++i) {
      level += difference > 0 ? plan[i].steps : -plan[i].steps;
      plan[i].after = {true, level};
    }
  }
  return plan;
}

Plan PlanHouse(HouseCode house, HouseCommand command, int steps,
               int rf_repeat) {
  const std::string letter = house.Text();
  Plan plan;
  auto whole = [&](const char* suffix) {
    PlanStep step;
    step.request = letter + suffix;
    step.house_command = command;
    AppendRepeated(step, rf_repeat, &plan);
  };
  switch (command) {
    case HouseCommand::kDim:
    case HouseCommand::kBright:
      AppendSteps(house, command == HouseCommand::kBright, steps, &plan);
      break;
    case HouseCommand::kAllLightsOn:
      whole("ALON");
      break;
    case HouseCommand::kAllLightsOff:
      whole("ALOFF");
      break;
    case HouseCommand::kAllUnitsOn:
      whole("AUON");
      break;
    case HouseCommand::kAllUnitsOff:
      whole("AUOFF");
      break;
  }
  // The default effect is kUnit, under which StepAfter would return these steps' empty `after` for
  // every unit.
  for (PlanStep& step : plan) step.effect = PlanStep::Effect::kHouse;
  return plan;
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
  // Only the dim and bright commands get this far; the others returned from the switch above.
  if (!light || steps < 1) return before;
  bool brighten = command == HouseCommand::kBright;
  switch (last_addressed) {
    case LastAddressedIs::kThis:
      return AfterStepsOnLast(brighten, steps, before, dim_steps);
    case LastAddressedIs::kOther:
      return before;
    case LastAddressedIs::kUnknown:
      // The steps may or may not have reached this light, so its old level is withheld: one
      // assumed on keeps `on` and loses its level.
      return AfterStepsOnLast(brighten, steps, {before.on, std::nullopt},
                              dim_steps);
  }
  return before;
}

UnitState StepAfter(const PlanStep& step, UnitKind kind,
                    LastAddressedIs last_addressed, const UnitState& before,
                    int dim_steps) {
  // A unit step's result was fixed when planned, so `before` and `last_addressed` play no part,
  // and it holds only for the unit the step addresses.
  if (step.effect == PlanStep::Effect::kUnit) return step.after;
  return AfterHouseCommand(step.house_command, step.steps, kind, last_addressed,
                           before, dim_steps);
}
