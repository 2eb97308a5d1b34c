#include "core/translate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm17a.h"
#include "protocol.h"

namespace {

const int kSteps = 32;
const UnitCode kA1{'A', 1};
const UnitState kUnknown{};
const UnitState kOff{false, 0};
UnitState On(std::optional<int> level) { return {true, level}; }

using Requests = std::vector<std::string>;

Requests RequestsOf(const Plan& plan) {
  Requests requests;
  for (const PlanStep& step : plan) requests.push_back(step.request);
  return requests;
}

// A step's frames are what lampsrv puts on the air for its request: the
// count of a dim or bright, one for anything else.
void ExpectFramesOfRequests(const Plan& plan) {
  for (const PlanStep& step : plan) {
    std::size_t digits = step.request.find_first_of("0123456789", 1);
    bool counted =
        step.request.find("DIM") == 1 || step.request.find("BRIGHT") == 1;
    int expected = counted ? std::atoi(step.request.c_str() + digits) : 1;
    EXPECT_EQ(step.frames, expected) << step.request;
  }
}

// Every text the hub sends must be one lampsrv takes: a command of the
// CM17A grammar, or house letter, upper-case DIM or BRIGHT and a count from
// 1 to the repeat cap (lampsrv sends the step that many times).
void ExpectLampsrvTakes(const std::string& request) {
  for (const char* step : {"DIM", "BRIGHT"}) {
    std::string name(step);
    if (request.compare(1, name.size(), name) == 0) {
      std::string count = request.substr(1 + name.size());
      ASSERT_FALSE(count.empty()) << request;
      ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos)
          << request;
      int n = std::atoi(count.c_str());
      EXPECT_GE(n, 1) << request;
      EXPECT_LE(n, kMaxRepeatCount) << request;
      EXPECT_NE(Cm17aMakeCommand(request.substr(0, 1 + name.size()).c_str()),
                kCm17aInvalidCommand)
          << request;
      return;
    }
  }
  EXPECT_NE(Cm17aMakeCommand(request.c_str()), kCm17aInvalidCommand) << request;
}

UnitTarget Level(int level) { return {UnitTarget::Kind::kLevel, level}; }
const UnitTarget kTurnOn{UnitTarget::Kind::kOn};
const UnitTarget kTurnOff{UnitTarget::Kind::kOff};

TEST(PlanUnit, RequestsAndStateAfterForEachTarget) {
  struct Case {
    const char* name;
    UnitCode code;
    UnitKind kind;
    UnitState assumed;
    UnitTarget target;
    int dim_steps;
    Requests requests;
    UnitState after;
  } cases[] = {
      {"on from unknown: full",
       kA1,
       UnitKind::kLight,
       kUnknown,
       kTurnOn,
       kSteps,
       {"A1ON"},
       On(32)},
      {"on from off: full",
       *ParseUnitCode("p16"),
       UnitKind::kLight,
       kOff,
       kTurnOn,
       kSteps,
       {"P16ON"},
       On(32)},
      {"on while on keeps the level",
       kA1,
       UnitKind::kLight,
       On(12),
       kTurnOn,
       kSteps,
       {"A1ON"},
       On(12)},
      {"on while on at unknown level",
       kA1,
       UnitKind::kLight,
       On(std::nullopt),
       kTurnOn,
       kSteps,
       {"A1ON"},
       On(std::nullopt)},
      {"off",
       {'C', 10},
       UnitKind::kLight,
       On(20),
       kTurnOff,
       kSteps,
       {"C10OFF"},
       kOff},
      {"level 0 is off",
       kA1,
       UnitKind::kLight,
       On(20),
       Level(0),
       kSteps,
       {"A1OFF"},
       kOff},
      {"level from off: on, dim from full",
       kA1,
       UnitKind::kLight,
       kOff,
       Level(20),
       kSteps,
       {"A1ON", "ADIM12"},
       On(20)},
      {"level from unknown: full first",
       *ParseUnitCode("b3"),
       UnitKind::kLight,
       kUnknown,
       Level(1),
       kSteps,
       {"B3ON", "BDIM31"},
       On(1)},
      {"level up from a dim level",
       kA1,
       UnitKind::kLight,
       On(5),
       Level(30),
       kSteps,
       {"A1ON", "ABRIGHT25"},
       On(30)},
      {"level down from a dim level",
       kA1,
       UnitKind::kLight,
       On(30),
       Level(28),
       kSteps,
       {"A1ON", "ADIM2"},
       On(28)},
      {"the level it has: just the ON",
       kA1,
       UnitKind::kLight,
       On(17),
       Level(17),
       kSteps,
       {"A1ON"},
       On(17)},
      {"full from off: just the ON",
       kA1,
       UnitKind::kLight,
       kOff,
       Level(32),
       kSteps,
       {"A1ON"},
       On(32)},
      {"on at unknown level: off, on, dim",
       kA1,
       UnitKind::kLight,
       On(std::nullopt),
       Level(10),
       kSteps,
       {"A1OFF", "A1ON", "ADIM22"},
       On(10)},
      {"runs past the repeat cap split",
       {'D', 2},
       UnitKind::kLight,
       kOff,
       Level(1),
       100,
       {"D2ON", "DDIM32", "DDIM32", "DDIM32", "DDIM3"},
       On(1)},
      {"a run of exactly the cap is one request",
       kA1,
       UnitKind::kLight,
       On(1),
       Level(33),
       40,
       {"A1ON", "ABRIGHT32"},
       On(33)},
      {"switch on",
       {'G', 7},
       UnitKind::kSwitch,
       kUnknown,
       kTurnOn,
       kSteps,
       {"G7ON"},
       On(std::nullopt)},
      {"switch off",
       {'G', 7},
       UnitKind::kSwitch,
       On(std::nullopt),
       kTurnOff,
       kSteps,
       {"G7OFF"},
       {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    Plan plan = PlanUnit(c.code, c.kind, c.assumed, c.target, c.dim_steps);
    EXPECT_EQ(RequestsOf(plan), c.requests) << c.name;
    ASSERT_FALSE(plan.empty()) << c.name;
    EXPECT_EQ(plan.back().after, c.after) << c.name;
    for (const PlanStep& step : plan) {
      ExpectLampsrvTakes(step.request);
      EXPECT_EQ(step.effect, PlanStep::Effect::kUnit) << c.name;
    }
    ExpectFramesOfRequests(plan);
  }
}

// From every assumed state to every level, the steps sent add up to the
// level the plan says.
TEST(PlanUnit, StepsSentReachTheTargetFromEveryStart) {
  const int dim_steps = 70;
  std::vector<UnitState> starts = {kUnknown, kOff, On(std::nullopt)};
  for (int level = 1; level <= dim_steps; ++level) starts.push_back(On(level));
  for (const UnitState& start : starts) {
    for (int target = 1; target <= dim_steps; ++target) {
      Plan plan =
          PlanUnit(kA1, UnitKind::kLight, start, Level(target), dim_steps);
      // A lamp module as the hub models it: ON from off or unknown is
      // full, ON while on keeps the level, a step moves one level.
      UnitState lamp = start;
      for (const PlanStep& step : plan) {
        const std::string& request = step.request;
        ExpectLampsrvTakes(request);
        if (request == "A1OFF") {
          lamp = kOff;
        } else if (request == "A1ON") {
          if (lamp.on != true) lamp = On(dim_steps);
        } else {
          ASSERT_TRUE(lamp.level.has_value()) << "steps from unknown level";
          bool dim = request.rfind("ADIM", 0) == 0;
          int count = std::atoi(request.c_str() + (dim ? 4 : 7));
          lamp.level = *lamp.level + (dim ? -count : count);
        }
        // Each step's effect is the lamp after it: a plan cut short
        // keeps what its answered steps did.
        ASSERT_EQ(step.after, lamp) << request;
      }
      ASSERT_EQ(lamp, On(target));
    }
  }
}

TEST(PlanHouse, EveryHouseCommandInLampsrvsGrammar) {
  struct Case {
    const char* house;
    HouseCommand command;
    int steps;
    Requests requests;
  } cases[] = {
      {"A", HouseCommand::kAllLightsOn, 0, {"AALON"}},
      {"b", HouseCommand::kAllLightsOff, 0, {"BALOFF"}},
      {"P", HouseCommand::kAllUnitsOn, 0, {"PAUON"}},
      {"L", HouseCommand::kAllUnitsOff, 0, {"LAUOFF"}},
      {"D", HouseCommand::kDim, 5, {"DDIM5"}},
      {"A", HouseCommand::kBright, 1, {"ABRIGHT1"}},
      {"A", HouseCommand::kDim, 32, {"ADIM32"}},
      {"c", HouseCommand::kBright, 65, {"CBRIGHT32", "CBRIGHT32", "CBRIGHT1"}},
      {"A", HouseCommand::kDim, 0, {}},
  };
  for (const Case& c : cases) {
    Plan plan = PlanHouse(*ParseHouseCode(c.house), c.command, c.steps);
    EXPECT_EQ(RequestsOf(plan), c.requests) << c.house << " " << c.steps;
    ExpectFramesOfRequests(plan);
    bool stepped =
        c.command == HouseCommand::kDim || c.command == HouseCommand::kBright;
    if (stepped) {
      EXPECT_EQ(PlanFrames(plan), c.steps);
    }
    for (const PlanStep& step : plan) {
      ExpectLampsrvTakes(step.request);
      EXPECT_EQ(step.effect, PlanStep::Effect::kHouse);
      EXPECT_EQ(step.house_command, c.command);
    }
  }
}

// RF at range loses frames: on, off, all-on and all-off go `rf_repeat`
// times in a row, the later ones marked as repeats with the same effect;
// dim and bright steps go once, since each one moves the lamp.
TEST(RfRepeat, OnAndOffGoNTimesDimAndBrightOnce) {
  const UnitCode kB2{'B', 2};
  struct Case {
    const char* name;
    Plan plan;
    Requests requests;
  } cases[] = {
      {"on, once",
       PlanUnit(kA1, UnitKind::kLight, kOff, kTurnOn, kSteps, 1),
       {"A1ON"}},
      {"on, thrice",
       PlanUnit(kA1, UnitKind::kLight, kOff, kTurnOn, kSteps, 3),
       {"A1ON", "A1ON", "A1ON"}},
      {"off",
       PlanUnit(kA1, UnitKind::kLight, On(20), kTurnOff, kSteps, 2),
       {"A1OFF", "A1OFF"}},
      {"level 0 is off",
       PlanUnit(kA1, UnitKind::kLight, On(20), Level(0), kSteps, 2),
       {"A1OFF", "A1OFF"}},
      {"a switch",
       PlanUnit(kB2, UnitKind::kSwitch, kOff, kTurnOn, kSteps, 2),
       {"B2ON", "B2ON"}},
      {"a level: the ON repeated, the dim once",
       PlanUnit(kA1, UnitKind::kLight, kOff, Level(20), kSteps, 2),
       {"A1ON", "A1ON", "ADIM12"}},
      {"on at an unknown level: the OFF and the ON repeated",
       PlanUnit(kA1, UnitKind::kLight, On(std::nullopt), Level(30), kSteps, 3),
       {"A1OFF", "A1OFF", "A1OFF", "A1ON", "A1ON", "A1ON", "ADIM2"}},
      {"all lights on",
       PlanHouse(*ParseHouseCode("A"), HouseCommand::kAllLightsOn, 0, 3),
       {"AALON", "AALON", "AALON"}},
      {"all units off",
       PlanHouse(*ParseHouseCode("c"), HouseCommand::kAllUnitsOff, 0, 2),
       {"CAUOFF", "CAUOFF"}},
      {"a house dim",
       PlanHouse(*ParseHouseCode("A"), HouseCommand::kDim, 40, 3),
       {"ADIM32", "ADIM8"}},
      {"a house bright",
       PlanHouse(*ParseHouseCode("A"), HouseCommand::kBright, 2, 3),
       {"ABRIGHT2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestsOf(c.plan), c.requests) << c.name;
    ExpectFramesOfRequests(c.plan);
    for (std::size_t i = 0; i < c.plan.size(); ++i) {
      const PlanStep& step = c.plan[i];
      bool again = i > 0 && c.plan[i - 1].request == step.request &&
                   step.request.find("DIM") == std::string::npos &&
                   step.request.find("BRIGHT") == std::string::npos;
      EXPECT_EQ(step.repeat, again) << c.name << ", step " << i;
      if (again) {
        EXPECT_EQ(step.after, c.plan[i - 1].after) << c.name << ", step " << i;
      }
    }
  }
}

TEST(AfterHouseCommand, EachCommandOnEachKindOfUnit) {
  const UnitState kSwitchOn{true, std::nullopt};
  const UnitState kSwitchOff{false, std::nullopt};
  using H = HouseCommand;
  using L = LastAddressedIs;
  const UnitKind kLight = UnitKind::kLight;
  const UnitKind kSwitch = UnitKind::kSwitch;
  struct Case {
    const char* name;
    H command;
    int steps;
    UnitKind kind;
    L last;
    UnitState before;
    UnitState after;
  } cases[] = {
      {"lights on: light to full", H::kAllLightsOn, 0, kLight, L::kOther, On(5),
       On(32)},
      {"lights on: switch kept", H::kAllLightsOn, 0, kSwitch, L::kThis,
       kSwitchOff, kSwitchOff},
      {"lights off: light off", H::kAllLightsOff, 0, kLight, L::kUnknown, On(5),
       kOff},
      {"lights off: switch kept", H::kAllLightsOff, 0, kSwitch, L::kOther,
       kSwitchOn, kSwitchOn},
      {"units on: light to full", H::kAllUnitsOn, 0, kLight, L::kOther,
       kUnknown, On(32)},
      {"units on: switch on", H::kAllUnitsOn, 0, kSwitch, L::kOther, kSwitchOff,
       kSwitchOn},
      {"units off: light off", H::kAllUnitsOff, 0, kLight, L::kThis, On(9),
       kOff},
      {"units off: switch off", H::kAllUnitsOff, 0, kSwitch, L::kOther,
       kUnknown, kSwitchOff},
      {"dim: last addressed moves", H::kDim, 5, kLight, L::kThis, On(20),
       On(15)},
      {"dim: never below 1", H::kDim, 40, kLight, L::kThis, On(3), On(1)},
      {"bright: last addressed moves", H::kBright, 4, kLight, L::kThis, On(20),
       On(24)},
      {"bright: never above full", H::kBright, 9, kLight, L::kThis, On(30),
       On(32)},
      {"dim: others unchanged", H::kDim, 5, kLight, L::kOther, On(20), On(20)},
      {"dim: an off other stays off", H::kBright, 5, kLight, L::kOther, kOff,
       kOff},
      {"dim: switch unchanged", H::kDim, 5, kSwitch, L::kThis, kSwitchOn,
       kSwitchOn},
      {"dim: last addressed at unknown level", H::kDim, 5, kLight, L::kThis,
       On(std::nullopt), On(std::nullopt)},
      {"dim: last addressed off ends unknown", H::kDim, 5, kLight, L::kThis,
       kOff, kUnknown},
      {"dim, last unknown: an on light's level unknown", H::kDim, 5, kLight,
       L::kUnknown, On(20), On(std::nullopt)},
      {"bright, last unknown: an off light unknown", H::kBright, 5, kLight,
       L::kUnknown, kOff, kUnknown},
      {"dim, last unknown: switch unchanged", H::kDim, 5, kSwitch, L::kUnknown,
       kSwitchOff, kSwitchOff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        AfterHouseCommand(c.command, c.steps, c.kind, c.last, c.before, kSteps),
        c.after)
        << c.name;
  }
}

}  // namespace
