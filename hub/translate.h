#pragma once

#include <optional>
#include <string>
#include <vector>

#include "listing.h"

// What the hub assumes of a unit: X10 through a CM17A is one-way, so this is
// what it last sent, not what the module did. Unknown parts are empty.
struct UnitState {
  std::optional<bool> on;
  std::optional<int> level;  // lights only: 0 to dim_steps
  bool operator==(const UnitState& other) const {
    return on == other.on && level == other.level;
  }
};

enum class UnitKind { kLight, kSwitch };

// What a client asks of one unit: on, off, or (lights) a level.
struct UnitTarget {
  enum class Kind { kOn, kOff, kLevel } kind;
  int level = 0;  // kLevel: 0 to dim_steps
};

enum class HouseCommand {
  kDim,
  kBright,
  kAllLightsOn,
  kAllLightsOff,
  kAllUnitsOn,
  kAllUnitsOff
};

// The lampsrv requests for one target, in order, and the state assumed once
// lampsrv has replied to every one of them. A dim or bright run longer than
// lampsrv's repeat cap is split into several requests.
struct UnitPlan {
  std::vector<std::string> requests;  // "A1ON", "ADIM5"
  UnitState after;
};

// On is "A1ON" (a light: full level after an ON from off or unknown, else
// its level kept), off is "A1OFF" (level 0). A level L: 0 is off; otherwise
// "A1ON" first, since RF dim steps act on the unit last addressed in the
// house, then "ADIMk" or "ABRIGHTk" for the difference from the level
// assumed after that ON. Caller checks: a switch takes no level, and L is in
// 0..dim_steps.
UnitPlan PlanUnit(UnitCode code, UnitKind kind, const UnitState& assumed,
                  const UnitTarget& target, int dim_steps);

// "AALON", "AALOFF", "AAUON", "AAUOFF", "ADIMk", "ABRIGHTk" (steps >= 1,
// split at the repeat cap).
std::vector<std::string> PlanHouse(char house, HouseCommand command, int steps);

// The state of one unit of the house after a house command went out.
// `last_addressed` tells whether this unit is the one the house's dim and
// bright steps act on (the unit the hub addressed last in that house). All
// lights on/off reach lights only; all units on/off reach every unit.
UnitState AfterHouseCommand(HouseCommand command, int steps, UnitKind kind,
                            bool last_addressed, const UnitState& before,
                            int dim_steps);
