#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/unit_code.h"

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

// Whether a unit is the one its house's dim and bright steps act on: the
// unit the hub addressed last in that house (kThis), another (kOther), or
// not known (kUnknown: nothing addressed since the state began, say).
enum class LastAddressedIs { kThis, kOther, kUnknown };

// One request of a plan: its text, the frames lampsrv puts on the air for
// it, and what it does to the assumed state once lampsrv has answered it.
struct PlanStep {
  std::string request;  // "A1ON", "ADIM5"
  int frames = 1;
  // A step of a unit target sets the addressed unit to `after`; a step of a
  // house command acts on each unit of the house as AfterHouseCommand says,
  // with `steps` the dim or bright steps of this request (0 for the rest).
  enum class Effect { kUnit, kHouse } effect = Effect::kUnit;
  UnitState after;
  HouseCommand house_command = HouseCommand::kDim;
  int steps = 0;
  // The request before it again, sent for RF's sake (an on, off, all-on or
  // all-off frame lost at range): once lampsrv answered that one, this one
  // changes nothing the hub assumes.
  bool repeat = false;
};
using Plan = std::vector<PlanStep>;

// The frames of every step.
int PlanFrames(const Plan& plan);

// The steps for one target, in order; the last one's `after` is the state
// assumed once lampsrv has replied to every one of them. A dim or bright run
// longer than lampsrv's repeat cap is split into several requests.
//
// On is "A1ON" (a light: full level after an ON from off or unknown, else
// its level kept, known or not), off is "A1OFF" (level 0). A level L: 0 is
// off; otherwise "A1ON" first, since RF dim steps act on the unit last
// addressed in the house, then "ADIMk" or "ABRIGHTk" for the difference from
// the level assumed after that ON. A light assumed on at an unknown level is
// first sent "A1OFF" so that the ON brings it to full, a known level (two
// frames, where a bright sweep to full could take 32). Caller checks: a
// switch takes no level, and L is in 0..dim_steps. Every plan addresses the
// unit, so afterwards it is its house's last addressed unit.
//
// `rf_repeat` (1 to 3) sends each ON and OFF that many times in a row, the
// later ones marked `repeat`; dim and bright steps go once, since each frame
// moves the lamp.
Plan PlanUnit(UnitCode code, UnitKind kind, const UnitState& assumed,
              const UnitTarget& target, int dim_steps, int rf_repeat = 1);

// "AALON", "AALOFF", "AAUON", "AAUOFF" (each `rf_repeat` times), "ADIMk",
// "ABRIGHTk" (once, split at the repeat cap; steps < 1 gives no steps).
Plan PlanHouse(HouseCode house, HouseCommand command, int steps,
               int rf_repeat = 1);

// The state of one unit of the house after a house command went out:
//   all lights on:  lights on at full level; switches unchanged.
//   all lights off: lights off (level 0); switches unchanged.
//   all units on:   every unit on, lights at full level.
//   all units off:  every unit off, lights at level 0.
//   dim/bright k:   the last addressed unit, if a light assumed on at a known
//                   level, moves k levels, kept within 1..dim_steps (a dim
//                   never switches a lamp off); at an unknown level it stays
//                   on at an unknown level; one assumed off or unknown ends
//                   unknown (lamp modules differ in what a step does to an
//                   off lamp). Other units and switches are unchanged. With
//                   the last addressed unit not known, any light of the
//                   house may be it: each one assumed on stays on at an
//                   unknown level, each other one ends unknown.
// House commands address no unit: the last addressed unit stays as it was.
UnitState AfterHouseCommand(HouseCommand command, int steps, UnitKind kind,
                            LastAddressedIs last_addressed,
                            const UnitState& before, int dim_steps);

// What `step` leaves of one unit (a unit step: of the unit it addresses).
UnitState StepAfter(const PlanStep& step, UnitKind kind,
                    LastAddressedIs last_addressed, const UnitState& before,
                    int dim_steps);
