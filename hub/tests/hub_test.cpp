// The hub on a fake clock, with the stand-in for lampsrv as its link and its
// files written in-line: each case is a script of what lampsrv answers and
// what the hub then does, in the clock's time, with no socket, no thread and
// no sleep. (That the socket link never blocks the loop is the link's own
// test; that the stand-in's two faces answer alike, the stand-in's.)

#include "core/hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "codes.h"
#include "hub_fixture.h"
#include "loop_steps.h"

using namespace std::chrono_literals;
using Answer = FakeLampsrv::Answer;

namespace {

const char kListing[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\n"
    "--PAGE--\nKitchen\nB1\nCeiling light\nB2\nCoffee maker\nA1\nFloor "
    "lamp\n";

class HubTest : public HubOnAClock {
 protected:
  void SetUp() override {
    HubOnAClock::SetUp();
    lampsrv_.listing = kListing;
    settings_.appliances = {UnitCode{'B', 2}};
    settings_.status_period = 100ms;
    settings_.save_retry = 50ms;
  }

  void StartHub() {
    hub_ = MakeHub(link_);
    Watch(hub_->OnUnitChanged([this](UnitCode code, const UnitState& s) {
      changes_.emplace_back(code.Text(), s);
    }));
    Watch(hub_->OnLampsrvChanged([this](bool up) { ups_.push_back(up); }));
    Watch(hub_->OnPagesChanged([this] { ++pages_changed_; }));
    Watch(hub_->OnStatusChanged([this] { ++status_changed_; }));
    hub_->Start();
  }

  // What lampsrv was asked, but for LOAD and STATUS.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const std::string& request : lampsrv_.requests) {
      if (request != "LOAD" && request != "STATUS") commands.push_back(request);
    }
    return commands;
  }
  std::size_t Count(const std::string& request) const {
    return std::count(lampsrv_.requests.begin(), lampsrv_.requests.end(),
                      request);
  }

  // Runs the clock through `steps`: each waits for its condition, then acts.
  void Run(std::vector<Step> steps, std::chrono::milliseconds limit = 10s) {
    RunSteps(clock_, std::move(steps), limit);
  }

  Hub::Done Record() {
    return
        [this](const CommandOutcome& outcome) { outcomes_.push_back(outcome); };
  }
  void Submit(const std::string& code, UnitTarget target) {
    Hub::Submitted submitted = hub_->SubmitUnit(Code(code), target, Record());
    EXPECT_EQ(submitted.refusal, Hub::Refusal::kNone) << submitted.message;
  }
  void SubmitHouse(char house, HouseCommand command, int steps = 0) {
    Hub::Submitted submitted =
        hub_->SubmitHouse(House(house), command, steps, Record());
    EXPECT_EQ(submitted.refusal, Hub::Refusal::kNone) << submitted.message;
  }
  std::function<bool()> Up() {
    return [this] { return hub_->lampsrv_up(); };
  }
  std::function<bool()> Outcomes(std::size_t count) {
    return [this, count] { return outcomes_.size() >= count; };
  }

  // A state file as a hub before this one left it.
  void Preset(const std::string& json) {
    std::ofstream(settings_.state_file) << json;
  }
  // The frames lampsrv was asked to put on the air: a dim or bright count,
  // one for any other command.
  int FramesAsked(std::size_t from = 0) const {
    int frames = 0;
    std::vector<std::string> commands = Commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
      const std::string& request = commands[i];
      std::size_t digits = request.find_first_of("0123456789", 1);
      bool counted = request.find("DIM") == 1 || request.find("BRIGHT") == 1;
      frames += counted ? std::stoi(request.substr(digits)) : 1;
    }
    return frames;
  }
  // "A1=5" (a level), "A1:on", "A1:off", "A:alon", "A:auoff", "A:dim32",
  // "A:bright5".
  Hub::Submitted SubmitText(const std::string& what) {
    std::size_t at = what.find_first_of("=:");
    std::string code = what.substr(0, at), rest = what.substr(at + 1);
    if (what[at] == '=') {
      return hub_->SubmitUnit(Code(code), Level(std::stoi(rest)), Record());
    }
    if (code.size() > 1) {
      return hub_->SubmitUnit(Code(code), rest == "on" ? On() : Off(),
                              Record());
    }
    if (rest == "alon") {
      return hub_->SubmitHouse(House(code), HouseCommand::kAllLightsOn, 0,
                               Record());
    }
    if (rest == "auoff") {
      return hub_->SubmitHouse(House(code), HouseCommand::kAllUnitsOff, 0,
                               Record());
    }
    bool dim = rest.compare(0, 3, "dim") == 0;
    return hub_->SubmitHouse(House(code),
                             dim ? HouseCommand::kDim : HouseCommand::kBright,
                             std::stoi(rest.substr(dim ? 3 : 6)), Record());
  }

  // Stops the hub; gives the lines it logged meanwhile of the state.
  std::vector<std::string> StopSayingOfTheState() {
    testing::internal::CaptureStdout();
    hub_->Stop();
    HubLogFlush();
    std::istringstream log(testing::internal::GetCapturedStdout());
    std::vector<std::string> said;
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("state: ", 0) == 0) said.push_back(line);
    }
    return said;
  }

  static UnitTarget On() { return {UnitTarget::Kind::kOn}; }
  static UnitTarget Off() { return {UnitTarget::Kind::kOff}; }
  static UnitTarget Level(int level) {
    return {UnitTarget::Kind::kLevel, level};
  }

  std::vector<CommandOutcome> outcomes_;
  std::vector<std::pair<std::string, UnitState>> changes_;
  std::vector<bool> ups_;
  int pages_changed_ = 0;
  int status_changed_ = 0;
};

using Result = CommandOutcome::Result;

UnitState State(std::optional<bool> on, std::optional<int> level) {
  UnitState state;
  state.on = on;
  state.level = level;
  return state;
}

std::vector<std::string> Codes(const std::vector<HubUnit>& units) {
  std::vector<std::string> codes;
  for (const HubUnit& unit : units) codes.push_back(unit.code.Text());
  return codes;
}

TEST_F(HubTest, ListingAtStartGivesPagesUnitsOnceAndTheirKinds) {
  StartHub();
  EXPECT_FALSE(hub_->lampsrv_up());
  Run({{Up()}});
  ASSERT_EQ(hub_->pages().size(), 2u);
  EXPECT_EQ(hub_->pages()[1].title, "Kitchen");
  EXPECT_EQ(Codes(hub_->Units()),
            (std::vector<std::string>{"A1", "A2", "B1", "B2"}));
  ASSERT_TRUE(hub_->FindUnit(Code("b2")));
  EXPECT_EQ(hub_->FindUnit(Code("b2"))->kind, UnitKind::kSwitch);
  EXPECT_EQ(hub_->FindUnit(Code("A1"))->kind, UnitKind::kLight);
  EXPECT_EQ(hub_->FindUnit(Code("A1"))->label, "Floor lamp");
  EXPECT_FALSE(hub_->FindUnit(Code("C1")));
  EXPECT_TRUE(hub_->HasHouse(House("b")));
  EXPECT_FALSE(hub_->HasHouse(House("C")));
  EXPECT_EQ(lampsrv_.requests[0], "LOAD");
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  EXPECT_EQ(ups_, (std::vector<bool>{true}));
  EXPECT_EQ(pages_changed_, 1);
}

TEST_F(HubTest, ListingIsAskedForAgainAndOnlyAChangeIsAnnounced) {
  settings_.refresh_period = 100ms;
  StartHub();
  auto loads = [this](std::size_t count) {
    return [this, count] { return Count("LOAD") >= count; };
  };
  Run({{Up(), [&] { lampsrv_.listing += "--PAGE--\nOutside\nC1\nPorch\n"; }},
       {[&] { return hub_->pages().size() == 3; }},
       {loads(4)}});
  EXPECT_EQ(pages_changed_, 2);
  EXPECT_TRUE(hub_->HasHouse(House("C")));
}

TEST_F(HubTest, CommandsGoOneAtATimeInArrivalOrder) {
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request != "LOAD") answer.delay = 30ms;
    return answer;
  };
  StartHub();
  Run({{Up(),
        [&] {
          Submit("A1", On());
          Submit("b1", Off());
          SubmitHouse('a', HouseCommand::kAllLightsOff);
          EXPECT_TRUE(outcomes_.empty());  // told from the loop, later
        }},
       {Outcomes(3)}});
  // Each command is followed by STATUS: lampsrv echoes also what its port
  // did not send.
  EXPECT_EQ(lampsrv_.requests,
            (std::vector<std::string>{"LOAD", "STATUS", "A1ON", "STATUS",
                                      "B1OFF", "STATUS", "AALOFF", "STATUS"}));
  EXPECT_EQ(lampsrv_.most_open, 1);
  for (const CommandOutcome& outcome : outcomes_) {
    EXPECT_TRUE(outcome.sent) << outcome.error;
  }
  EXPECT_EQ(hub_->StateOf(Code("a1")), State(false, 0));
  EXPECT_EQ(hub_->StateOf(Code("B1")), State(false, 0));
}

TEST_F(HubTest, ANewTargetForAWaitingUnitTakesItsPlace) {
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request != "LOAD") answer.delay = 50ms;
    return answer;
  };
  StartHub();
  auto in_flight = [this] { return Commands().size() == 1; };
  Run({{Up(), [&] { Submit("A1", On()); }},
       {in_flight,
        [&] {
          Submit("A2", On());
          Submit("A1", Off());  // A1ON is on the air: this one waits
          Submit("a2", Off());
        }},
       {Outcomes(4)}});
  EXPECT_EQ(Commands(), (std::vector<std::string>{"A1ON", "A2OFF", "A1OFF"}));
  for (const CommandOutcome& outcome : outcomes_) EXPECT_TRUE(outcome.sent);
  EXPECT_EQ(hub_->StateOf(Code("A2")), State(false, 0));
}

TEST_F(HubTest, StateIsSavedAndTakenUpByTheNextHub) {
  StartHub();
  Run({{Up(),
        [&] {
          Submit("A1", On());
          Submit("B2", On());
        }},
       {Outcomes(2)}});
  hub_->Flush();
  std::string error;
  AssumedState saved = AssumedState::Load(settings_.state_file, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(saved.Get(Code("A1")), State(true, 32));
  EXPECT_EQ(saved.Get(Code("B2")).on, std::optional<bool>(true));
  EXPECT_EQ(saved.LastAddressed(House('A')), Code("A1"));
  std::unique_ptr<FakeLampsrvChannel> next_link;
  std::unique_ptr<Hub> next = MakeHub(next_link);
  EXPECT_EQ(next->StateOf(Code("a1")), State(true, 32));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0], std::make_pair(std::string("A1"), State(true, 32)));
}

TEST_F(HubTest, HouseDimActsOnTheUnitAddressedLast) {
  StartHub();
  Run({{Up(),
        [&] {
          Submit("A1", On());
          Submit("A2", On());
          SubmitHouse('A', HouseCommand::kDim, 2);
        }},
       {Outcomes(3)}});
  EXPECT_EQ(Commands().back(), "ADIM2");
  EXPECT_EQ(hub_->StateOf(Code("A2")), State(true, 30));
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 32));
  EXPECT_EQ(changes_.back(),
            std::make_pair(std::string("A2"), State(true, 30)));
}

TEST_F(HubTest, FailureMidWayKeepsWhatLampsrvConfirmed) {
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request.find("DIM") != std::string::npos) {
      answer.kind = Answer::Kind::kHang;
    }
    return answer;
  };
  StartHub();
  Run({{Up(), [&] { Submit("A1", Level(20)); }}, {Outcomes(1)}});
  EXPECT_EQ(outcomes_[0].result, Result::kUnknown);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"A1ON", "ADIM12"}));
  // The ON was answered; the dim may or may not have gone out.
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, std::nullopt));
}

// Only a LOAD that goes unanswered makes lampsrv down: a command it took
// and never answered ends unknown, and those behind it wait for the LOAD.
TEST_F(HubTest, SilenceFailsTheWaitingCommandsOnceLoadGoesUnanswered) {
  bool hang = false;
  lampsrv_.answer = [&](const std::string&) {
    Answer answer;
    if (hang) answer.kind = Answer::Kind::kHang;
    return answer;
  };
  StartHub();
  Hub::Submitted refused;
  Run({{[&] { return hub_->lampsrv_up() && Count("STATUS") == 1; },
        [&] {
          hang = true;
          Submit("A1", On());
          Submit("B1", On());
          SubmitHouse('B', HouseCommand::kAllUnitsOff);
        }},
       {Outcomes(3),
        [&] {
          refused = hub_->SubmitUnit(Code("A2"), On(), Record());
          hang = false;
        }},
       {Up(), [&] { Submit("B1", On()); }},
       {Outcomes(4)}});
  EXPECT_EQ(outcomes_[0].result, Result::kUnknown);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(outcomes_[i].result, Result::kNotSent);
    EXPECT_NE(outcomes_[i].error.find("not answering"), std::string::npos)
        << outcomes_[i].error;
    // The LOAD's own wait: lampsrv may be serving another client.
    EXPECT_NE(outcomes_[i].error.find("within 0.8 s"), std::string::npos)
        << outcomes_[i].error;
  }
  EXPECT_EQ(refused.refusal, Hub::Refusal::kLampsrvDown);
  EXPECT_NE(refused.message.find(link_->address()), std::string::npos)
      << refused.message;
  EXPECT_TRUE(outcomes_[3].sent);
  EXPECT_EQ(ups_, (std::vector<bool>{true, false, true}));
  // Only A1ON reached lampsrv before it fell silent; the waiting ones never.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"A1ON", "B1ON"}));
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(std::nullopt, std::nullopt));
}

// The normal time of a request grows with its frames; a reply later than
// that is waited for, with the unit pending meanwhile.
TEST_F(HubTest, NormalTimeGrowsWithTheFramesAndALateReplyStillCounts) {
  settings_.answer_time = 200ms;
  settings_.frame_time = 150ms;
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request != "LOAD" && request != "STATUS") answer.delay = 450ms;
    return answer;
  };
  StartHub();
  std::vector<std::string> heard;
  bool pending_when_told = false;
  Run({{Up(),
        [&] {
          // 200 + 4 * 150 ms: on time.
          hub_->SubmitHouse(House('A'), HouseCommand::kBright, 4, Record(),
                            [&] { heard.push_back("bright"); });
          // 200 + 150 ms: late.
          hub_->SubmitUnit(Code("A1"), On(), Record(), [&] {
            heard.push_back("A1");
            pending_when_told = hub_->PendingOf(Code("a1"));
          });
        }},
       {Outcomes(2)}});
  EXPECT_TRUE(outcomes_[0].sent) << outcomes_[0].error;
  EXPECT_TRUE(outcomes_[1].sent) << outcomes_[1].error;
  EXPECT_EQ(heard, std::vector<std::string>{"A1"});
  EXPECT_TRUE(pending_when_told);
  EXPECT_FALSE(hub_->PendingOf(Code("A1")));
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 32));
}

TEST_F(HubTest, SubmissionsAreChecked) {
  StartHub();
  Hub::Submitted early = hub_->SubmitUnit(Code("A1"), On(), Record());
  EXPECT_EQ(early.refusal, Hub::Refusal::kLampsrvDown);
  struct UnitCase {
    const char* code;
    UnitTarget target;
    Hub::Refusal refusal;
  };
  const UnitCase unit_cases[] = {
      {"A9", On(), Hub::Refusal::kUnknown},
      {"Z1", On(), Hub::Refusal::kUnknown},
      {"A1ON", On(), Hub::Refusal::kUnknown},
      {"B2", Level(5), Hub::Refusal::kBadValue},  // a switch
      {"A1", Level(33), Hub::Refusal::kBadValue},
      {"A1", Level(-1), Hub::Refusal::kBadValue},
      {"a1", Level(32), Hub::Refusal::kNone},
      {"b2", Off(), Hub::Refusal::kNone},
  };
  struct HouseCase {
    char house;
    HouseCommand command;
    int steps;
    Hub::Refusal refusal;
  };
  const HouseCase house_cases[] = {
      {'C', HouseCommand::kAllUnitsOn, 0, Hub::Refusal::kUnknown},
      {'@', HouseCommand::kAllUnitsOn, 0, Hub::Refusal::kUnknown},
      {'a', HouseCommand::kDim, 0, Hub::Refusal::kBadValue},
      {'A', HouseCommand::kBright, 33, Hub::Refusal::kBadValue},
      {'a', HouseCommand::kBright, 32, Hub::Refusal::kNone},
      {'b', HouseCommand::kAllLightsOff, 0, Hub::Refusal::kNone},
  };
  Run({{Up(),
        [&] {
          for (const UnitCase& c : unit_cases) {
            // Text that is no code is refused where it comes in.
            Hub::Submitted got =
                ParseUnitCode(c.code)
                    ? hub_->SubmitUnit(Code(c.code), c.target, Record())
                    : hub_->RefuseUnitText(c.code);
            EXPECT_EQ(got.refusal, c.refusal) << c.code << " " << got.message;
            EXPECT_EQ(got.message.empty(), c.refusal == Hub::Refusal::kNone);
          }
          for (const HouseCase& c : house_cases) {
            std::string_view letter(&c.house, 1);
            Hub::Submitted got =
                ParseHouseCode(letter)
                    ? hub_->SubmitHouse(House(letter), c.command, c.steps,
                                        Record())
                    : hub_->RefuseHouseText(letter);
            EXPECT_EQ(got.refusal, c.refusal) << c.house << " " << got.message;
          }
          EXPECT_EQ(hub_->RefuseUnitText("z99").message,
                    "no unit Z99 in lampsrv's listing");
          EXPECT_EQ(hub_->RefuseHouseText("q").message,
                    "no unit of house Q in lampsrv's listing");
        }},
       {Outcomes(4)}});
}

TEST_F(HubTest, QueueHoldsAtMostItsLimit) {
  StartHub();
  Hub::Submitted last;
  Run({{Up(),
        [&] {
          for (std::size_t i = 0; i < CommandQueue::kMaxWaiting; ++i) {
            SubmitHouse('A', HouseCommand::kAllLightsOn);
          }
          last = hub_->SubmitHouse(House('A'), HouseCommand::kAllLightsOn, 0,
                                   Record());
        }},
       {Outcomes(CommandQueue::kMaxWaiting)}});
  EXPECT_EQ(last.refusal, Hub::Refusal::kQueueFull);
  EXPECT_EQ(outcomes_.size(), CommandQueue::kMaxWaiting);
}

}  // namespace

namespace {

const char kKitchenOnly[] =
    "--PAGE--\nKitchen\nB1\nCeiling light\nB2\nCoffee maker\n";

// A listing that only adds is taken at once; the first is taken as it
// comes, even an empty one, which is asked for again soon.
TEST_F(HubTest, AnEmptyFirstListingIsAskedForAgainSoon) {
  settings_.refresh_period = 1h;
  std::string listing = kListing;
  lampsrv_.listing = "";
  StartHub();
  Run({{Up(), [&] { lampsrv_.listing = listing; }},
       {[&] { return hub_->pages().size() == 2; }}});
  EXPECT_EQ(Count("LOAD"), 2u);
  EXPECT_EQ(pages_changed_, 1);
}

// After a restart the hub goes by the listing it confirmed last: the first
// LOAD, spoiled as lampsrv restarting or a cut connection spoils it, drops
// no unit, and the LOAD after it puts things right.
TEST_F(HubTest, ARestartKeepsTheConfirmedListingThroughASpoiledFirstLoad) {
  settings_.refresh_period = 1h;
  struct Spoil {
    const char* name;
    Answer answer;
    bool problem;  // shown as a problem, rather than as units left out
  } spoils[] = {
      {"closed unanswered", {Answer::Kind::kDrop, 0ms, ""}, true},
      {"cut before a label",
       {Answer::Kind::kText, 0ms,
        "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\n"},
       true},
      {"cut inside a line",
       {Answer::Kind::kText, 0ms, "--PAGE--\nLiving room\nA1\nFloor la"},
       true},
      {"garbage", {Answer::Kind::kText, 0ms, "\xff\xfeHTTP/1.1 502\r\n"}, true},
      {"cut at a page",
       {Answer::Kind::kText, 0ms, "--PAGE--\nLiving room\nA1\nFloor lamp\n"},
       false},
  };
  struct Seen {
    std::vector<std::string> at_start;
    std::size_t least = 99;
    std::vector<std::string> problems;
    std::vector<bool> available;
    int pages_changed = 0;
    std::string problem_at_end = "?";
  };
  std::vector<Seen> seen(std::size(spoils));
  bool spoiled = false;
  std::size_t loads = 0;
  std::vector<Step> steps = {{Up()}};
  for (std::size_t i = 0; i < std::size(spoils); ++i) {
    // A restart, with the first LOAD spoiled.
    steps.push_back({[] { return true; },
                     [&, i] {
                       StopHub();
                       spoiled = false;
                       loads = Count("LOAD");
                       lampsrv_.answer = [&, i](const std::string& request) {
                         if (request != "LOAD" || spoiled) return Answer();
                         spoiled = true;
                         return spoils[i].answer;
                       };
                       pages_changed_ = 0;
                       StartHub();
                       Watch(hub_->OnStatusChanged([&, i] {
                         seen[i].problems.push_back(hub_->listing_problem());
                         seen[i].available.push_back(hub_->Available());
                       }));
                       // Known from the start, before lampsrv answers.
                       seen[i].at_start = Codes(hub_->Units());
                     }});
    steps.push_back({[&, i] {
                       seen[i].least =
                           std::min(seen[i].least, hub_->Units().size());
                       return Count("LOAD") >= loads + 2 && hub_->Available();
                     },
                     [&, i] {
                       seen[i].pages_changed = pages_changed_;
                       seen[i].problem_at_end = hub_->listing_problem();
                     }});
  }
  StartHub();
  Run(steps);
  for (std::size_t i = 0; i < std::size(spoils); ++i) {
    SCOPED_TRACE(spoils[i].name);
    EXPECT_EQ(seen[i].at_start,
              (std::vector<std::string>{"A1", "A2", "B1", "B2"}));
    EXPECT_EQ(seen[i].least, 4u);
    EXPECT_EQ(seen[i].pages_changed, 0);
    EXPECT_EQ(seen[i].problem_at_end, "");
    if (spoils[i].problem) {
      ASSERT_FALSE(seen[i].problems.empty());
      EXPECT_NE(seen[i].problems.front(), "");
      EXPECT_FALSE(seen[i].available.front());
    }
  }
  std::ifstream stored(dir_ + "/listing.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(stored)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kListing);
}

// A listing without units (an over-long house file, no house file) drops
// none of them: the hub says so, the units are unavailable to Home
// Assistant, commands still go out, and LOAD is asked again until lampsrv
// lists units. A listing with units that lacks some then drops them, once
// confirmed.
TEST_F(HubTest, AListingWithoutUnitsKeepsTheUnitsAndIsAProblemUntilUnitsCome) {
  settings_.refresh_period = 1h;
  settings_.listing_retry = 150ms;
  std::vector<std::string> problems;
  struct Seen {
    std::vector<std::string> codes;
    bool up = false;
    std::string problem;
    bool available = true;
  };
  const char* kNone[] = {"", "NOFILE", "--PAGE--\nMacros\n"};
  std::vector<Seen> seen(std::size(kNone));
  std::size_t loads = 0;
  std::vector<Step> steps = {{Up(), [&] {
                                Watch(hub_->OnStatusChanged([&] {
                                  problems.push_back(hub_->listing_problem());
                                }));
                              }}};
  for (std::size_t i = 0; i < std::size(kNone); ++i) {
    steps.push_back({[] { return true; },
                     [&, i] {
                       loads = Count("LOAD");
                       lampsrv_.listing = kNone[i];
                       // A command that fails asks for LOAD at once.
                       lampsrv_.answer = [](const std::string& request) {
                         Answer answer;
                         if (request == "A2ON")
                           answer.kind = Answer::Kind::kDrop;
                         return answer;
                       };
                       Submit("A2", On());
                     }});
    steps.push_back({[&] { return Count("LOAD") > loads; },
                     [&, i] {
                       lampsrv_.answer = nullptr;
                       // Commands still go out.
                       Submit("A1", i % 2 == 0 ? On() : Off());
                     }});
    steps.push_back({[&, i] {
                       return outcomes_.size() >= 2 * (i + 1) &&
                              Count("LOAD") >= loads + 4;
                     },
                     [&, i] {
                       seen[i] = {Codes(hub_->Units()), hub_->lampsrv_up(),
                                  hub_->listing_problem(), hub_->Available()};
                       lampsrv_.listing = kKitchenOnly;
                     }});
  }
  steps.push_back({[&] { return hub_->Units().size() == 2; }});
  StartHub();
  Run(steps);
  for (std::size_t i = 0; i < std::size(kNone); ++i) {
    SCOPED_TRACE(kNone[i]);
    EXPECT_EQ(seen[i].codes,
              (std::vector<std::string>{"A1", "A2", "B1", "B2"}));
    EXPECT_TRUE(seen[i].up);
    EXPECT_NE(seen[i].problem, "");
    EXPECT_FALSE(seen[i].available);
    EXPECT_EQ(outcomes_[2 * i + 1].result, Result::kSent);
  }
  EXPECT_NE(seen[0].problem.find("empty"), std::string::npos);
  EXPECT_NE(seen[1].problem.find("no house file"), std::string::npos);
  EXPECT_NE(seen[2].problem.find("no units"), std::string::npos);
  // Once for each, not for every LOAD; and once more when units came.
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems.back(), "");
  EXPECT_EQ(hub_->listing_problem(), "");
  EXPECT_TRUE(hub_->Available());
  EXPECT_EQ(Codes(hub_->Units()), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_EQ(pages_changed_, 2);  // the first listing and the confirmed one
}

// A service that takes the connection and closes it, or answers STATUS
// some other way, is not lampsrv: its listing is no listing either.
TEST_F(HubTest, OnlyAServiceThatAnswersStatusAsLampsrvDoesIsLampsrv) {
  settings_.retry_period = 1h;
  struct Case {
    const char* name;
    Answer status;
    const char* reason;
  } cases[] = {
      {"closes", {Answer::Kind::kDrop, 0ms, ""}, "without answering STATUS"},
      {"a bare line feed", {Answer::Kind::kText, 0ms, "\n"}, "answered STATUS"},
      {"answers HTTP",
       {Answer::Kind::kText, 0ms, "HTTP/1.1 400 Bad Request\r\n"},
       "answered STATUS with \"HTTP/1.1 400 Bad Request??\""},
  };
  struct Seen {
    Hub::Submitted refused;
    bool up = true;
    std::size_t units = 99;
  };
  std::vector<Seen> seen(std::size(cases));
  std::vector<Step> steps;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    steps.push_back({[] { return true; },
                     [&, i] {
                       StopHub();
                       lampsrv_.answer = [&, i](const std::string& request) {
                         return request == "STATUS" ? cases[i].status
                                                    : Answer();
                       };
                       StartHub();
                     }});
    steps.push_back({[&, i] {
                       seen[i].refused =
                           hub_->SubmitUnit(Code("A1"), On(), Record());
                       return seen[i].refused.message.find(cases[i].reason) !=
                              std::string::npos;
                     },
                     [&, i] {
                       seen[i].up = hub_->lampsrv_up();
                       seen[i].units = hub_->Units().size();
                     }});
  }
  Run(steps);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].refused.refusal, Hub::Refusal::kLampsrvDown);
    EXPECT_FALSE(seen[i].up);
    // Its LOAD gave the example listing, but not as lampsrv.
    EXPECT_EQ(seen[i].units, 0u);
  }
  EXPECT_EQ(ups_, std::vector<bool>{});
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/listing.txt"));
}

// lampsrv serves another client first: the command waits, its unit
// pending, and it counts when the reply comes; one never answered leaves
// the unit unknown with a note, and lampsrv is never called down for it.
TEST_F(HubTest, AHeldReplyLeavesTheUnitPendingThenSentOrUnknown) {
  settings_.answer_time = 100ms;
  settings_.frame_time = 50ms;
  settings_.reply_limit = 700ms;
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request == "A1ON") answer.delay = 400ms;
    if (request == "A2ON") answer.kind = Answer::Kind::kHang;
    return answer;
  };
  StartHub();
  std::vector<std::string> told;
  auto waiting = [&](const std::string& name) {
    return [&, name] {
      told.push_back(name +
                     (hub_->PendingOf(Code(name)) ? " pending" : " not"));
    };
  };
  std::vector<bool> a2_pending;  // at each change of A2
  Watch(hub_->OnUnitChanged([&](UnitCode code, const UnitState&) {
    if (code == Code("A2")) a2_pending.push_back(hub_->PendingOf(Code("A2")));
  }));
  std::string note_before;
  UnitState unknown_before{true, 1};
  Run({{Up(),
        [&] {
          hub_->SubmitUnit(Code("A1"), On(), Record(), waiting("A1"));
          hub_->SubmitUnit(Code("A2"), On(), Record(), waiting("A2"));
          // Behind the held ones: waits, is not failed.
          hub_->SubmitUnit(Code("B1"), Off(), Record(), waiting("B1"));
        }},
       {Outcomes(3),
        [&] {
          note_before = hub_->NoteOf(Code("a2"));
          unknown_before = hub_->StateOf(Code("A2"));
          lampsrv_.answer = nullptr;
          Submit("A2", Off());  // the next command to A2 ends the note
        }},
       {Outcomes(4)}});
  // Those behind a held one wait too, and are told so as it goes late.
  EXPECT_EQ(told, (std::vector<std::string>{"A1 pending", "A2 pending",
                                            "B1 pending"}));
  EXPECT_EQ(outcomes_[0].result, Result::kSent);
  EXPECT_EQ(outcomes_[1].result, Result::kUnknown);
  const std::string note =
      "lampsrv did not answer within 0.7 s: the command may have gone out, "
      "so the state is not known";
  EXPECT_EQ(outcomes_[1].error, note);
  EXPECT_EQ(outcomes_[2].result, Result::kSent);
  EXPECT_EQ(note_before, note);
  EXPECT_EQ(unknown_before, State(std::nullopt, std::nullopt));
  // A2: pending, then unknown with the note, then off.
  EXPECT_EQ(a2_pending, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(ups_, (std::vector<bool>{true}));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"A1ON", "A2ON", "B1OFF", "A2OFF"}));
  EXPECT_EQ(outcomes_[3].result, Result::kSent);
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 32));
  EXPECT_EQ(hub_->NoteOf(Code("A2")), "");
  EXPECT_FALSE(hub_->PendingOf(Code("A2")));
  EXPECT_EQ(hub_->StateOf(Code("A2")), State(false, 0));
}

// lampsrv echoes a command whose frame could not go out; STATUS says so.
TEST_F(HubTest, AFailingTransmitterRollsTheCommandBackAndHoldsNewOnes) {
  const std::string line =
      "lampsrv: cannot open /dev/ttyS0: Permission denied (add the user to "
      "the dialout group)";
  StartHub();
  Hub::Submitted held;
  std::vector<std::string> errors;  // transmitter_error at each change
  Run({{Up(),
        [&] {
          Watch(hub_->OnStatusChanged(
              [&] { errors.push_back(hub_->transmitter_error()); }));
          Submit("A1", Level(20));
          SubmitHouse('A', HouseCommand::kDim, 4);
        }},
       {Outcomes(2),
        [&] {
          lampsrv_.status = "FAIL " + line + "\n";
          Submit("A1", Off());
          Submit("B1", On());  // waiting behind: would not go out either
        }},
       {Outcomes(4),
        [&] {
          held = hub_->SubmitUnit(Code("A2"), On(), Record());
          lampsrv_.status = "OK port opens again\n";
        }},
       {[&] { return hub_->Available(); }, [&] { Submit("A1", Off()); }},
       {Outcomes(5)}});
  EXPECT_EQ(outcomes_[2].result, Result::kNotSent);
  EXPECT_EQ(outcomes_[2].error, line);
  EXPECT_EQ(outcomes_[3].result, Result::kNotSent);
  EXPECT_EQ(outcomes_[3].error, line);
  EXPECT_EQ(held.refusal, Hub::Refusal::kTransmitterFailing);
  EXPECT_EQ(held.message, line);
  EXPECT_EQ(errors, (std::vector<std::string>{line, ""}));
  EXPECT_EQ(ups_, (std::vector<bool>{true}));
  // B1ON never went to lampsrv; the A1OFF that failed did.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"A1ON", "ADIM12", "ADIM4",
                                                  "A1OFF", "A1OFF"}));
  EXPECT_EQ(outcomes_[4].result, Result::kSent);
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(false, 0));
}

// Every step of the command was echoed, and none went out: the level
// stays the one before it, not what its first step left.
TEST_F(HubTest, WhatTheFailedCommandChangedStaysAsItWas) {
  StartHub();
  Run({{Up(), [&] { Submit("A1", Level(20)); }},
       {Outcomes(1),
        [&] {
          lampsrv_.status = "FAIL lampsrv: cannot open /dev/ttyUSB0\n";
          Submit("A1", Level(10));  // A1ON, ADIM10: both echoed
        }},
       {Outcomes(2)}});
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"A1ON", "ADIM12", "A1ON", "ADIM10"}));
  EXPECT_EQ(outcomes_[1].result, Result::kNotSent);
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 20));
}

TEST_F(HubTest, AnOlderLampsrvsEchoOfStatusCountsAsWorking) {
  lampsrv_.knows_status = false;
  StartHub();
  Run({{Up(), [&] { Submit("A1", On()); }}, {Outcomes(1)}});
  EXPECT_EQ(outcomes_[0].result, Result::kSent);
  EXPECT_TRUE(hub_->Available());
  EXPECT_EQ(Count("STATUS"), 2u);
}

// 65 house dims of 32 steps posted at once used to book the transmitter
// for over 40 minutes.
TEST_F(HubTest, TheTransmitterIsBookedAtMostAboutTwoMinutesAhead) {
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request.find("DIM") != std::string::npos) answer.delay = 50ms;
    return answer;
  };
  StartHub();
  Hub::Submitted busy, unit;
  Run({{Up(),
        [&] {
          for (int i = 0; i < 65; ++i) SubmitHouse('A', HouseCommand::kDim, 32);
          SubmitHouse('B', HouseCommand::kDim, 32);
          SubmitHouse('A', HouseCommand::kBright, 31);
          busy =
              hub_->SubmitHouse(House('B'), HouseCommand::kBright, 2, Record());
          unit = hub_->SubmitUnit(Code("A2"), Off(), Record());
        }},
       {Outcomes(68)}});
  EXPECT_EQ(busy.refusal, Hub::Refusal::kBusy);
  // 96 frames booked, one more wanted: room comes once the first dim, 32
  // frames, has gone out whole.
  EXPECT_EQ(busy.retry_after, 40);
  EXPECT_NE(busy.message.find("try again in"), std::string::npos)
      << busy.message;
  EXPECT_EQ(unit.refusal, Hub::Refusal::kNone) << unit.message;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ADIM32", "BDIM32",
                                                  "ABRIGHT31", "A2OFF"}));
  for (const CommandOutcome& outcome : outcomes_) EXPECT_TRUE(outcome.sent);
}

// Each command is booked from the state the ones before it leave, so what
// is booked is what goes out: level 1 after an all-lights-on is an ON and
// 31 dim steps, not the lone ON it is from level 1; the repeats of
// --rf-repeat count too.
struct BookingCase {
  std::string name;
  std::string state;  // state.json before the hub starts
  int rf_repeat;
  std::vector<std::pair<std::string, bool>> submissions;  // taken?
  int frames;                                             // what goes out
  std::vector<std::string> commands;  // what lampsrv is asked, if given
};

void PrintTo(const BookingCase& c, std::ostream* os) { *os << c.name; }

class BookingTest : public HubTest,
                    public ::testing::WithParamInterface<BookingCase> {};

// Sixteen lamps, A1 to A16, and B1.
std::string SixteenLamps() {
  std::string listing = "--PAGE--\nLamps\n";
  for (int unit = 1; unit <= 16; ++unit) {
    listing +=
        "A" + std::to_string(unit) + "\nLamp " + std::to_string(unit) + "\n";
  }
  return listing + "B1\nCeiling light\n";
}

std::vector<BookingCase> BookingCases() {
  std::string at_level_1;
  std::vector<std::pair<std::string, bool>> sixteen = {
      {"A:alon", true}, {"A1=1", true}, {"A2=1", true}};
  for (int unit = 1; unit <= 16; ++unit) {
    std::string code = "A" + std::to_string(unit);
    at_level_1 += std::string(unit > 1 ? "," : "") + "\"" + code +
                  "\":{\"on\":true,\"level\":1}";
    if (unit >= 3) sixteen.emplace_back(code + "=1", false);
  }
  sixteen.emplace_back("A:dim32", false);
  return {
      {"SixteenLampsAtLevel1AllLightsOnThenLevel1ForEach",
       "{\"units\":{" + at_level_1 + "},\"last_addressed\":{}}",
       1,
       sixteen,
       1 + 32 + 32,
       {"AALON", "A1ON", "ADIM31", "A2ON", "ADIM31"}},
      {"AllUnitsOffThenTheLevelTheLampHad",
       R"({"units":{"A1":{"on":true,"level":16}},"last_addressed":{}})",
       1,
       {{"A:auoff", true},
        {"A1=16", true},  // an ON to full and 16 dim steps
        {"B:dim32", true},
        {"B:bright32", true},
        {"B:dim14", true},
        {"A2:on", false}},
       96,
       {"AAUOFF", "A1ON", "ADIM16", "BDIM32", "BBRIGHT32", "BDIM14"}},
      {"ThreeLevelsFromNothingKnown",
       "",
       1,
       {{"A1=1", true}, {"A2=1", true}, {"B1=1", true}, {"A:alon", false}},
       96,
       {}},
      {"ThreeLevelsFromNothingKnownEachOnSentThreeTimes",
       "",
       3,
       {{"A1=1", true}, {"A2=1", true}, {"B1=1", false}, {"A:alon", true}},
       34 + 34 + 3,
       {"A1ON", "A1ON", "A1ON", "ADIM31", "A2ON", "A2ON", "A2ON", "ADIM31",
        "AALON", "AALON", "AALON"}},
  };
}

TEST_P(BookingTest, WhatIsBookedIsWhatGoesOut) {
  const BookingCase& c = GetParam();
  lampsrv_.listing = SixteenLamps();
  settings_.rf_repeat = c.rf_repeat;
  if (!c.state.empty()) Preset(c.state);
  StartHub();
  std::size_t taken = 0;
  Run({{Up(),
        [&] {
          for (const auto& [what, take] : c.submissions) {
            Hub::Submitted got = SubmitText(what);
            EXPECT_EQ(got.refusal == Hub::Refusal::kNone, take)
                << what << ": " << got.message;
            if (!take) {
              EXPECT_EQ(got.refusal, Hub::Refusal::kBusy) << what;
            }
            taken += got.refusal == Hub::Refusal::kNone;
          }
        }},
       {[&] { return outcomes_.size() == taken; }}});
  for (const CommandOutcome& outcome : outcomes_) {
    EXPECT_TRUE(outcome.sent) << outcome.error;
  }
  EXPECT_EQ(FramesAsked(), c.frames);
  EXPECT_LE(FramesAsked(), CommandQueue::kMaxFrames);
  if (!c.commands.empty()) {
    EXPECT_EQ(Commands(), c.commands);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BookingTest,
                         ::testing::ValuesIn(BookingCases()),
                         [](const auto& info) { return info.param.name; });

// Retry-After is the wait until the refused command fits: until enough of
// what is booked ahead of it has gone out, each request whole.
TEST_F(HubTest, RetryAfterIsTheWaitUntilTheCommandFits) {
  lampsrv_.answer = [](const std::string& request) {
    Answer answer;
    if (request == "ADIM31") answer.kind = Answer::Kind::kHang;
    return answer;
  };
  settings_.answer_time = 5s;  // the held dim stays on time
  StartHub();
  Hub::Submitted busy, later, again;
  Run({{Up(),
        [&] {
          Submit("A1", Level(1));  // unknown: A1ON and ADIM31
          SubmitHouse('B', HouseCommand::kDim, 32);
          SubmitHouse('B', HouseCommand::kBright, 32);
          busy = hub_->SubmitUnit(Code("A2"), On(), Record());
        }},
       {[&] { return Count("ADIM31") == 1; },
        [&] {
          // A1ON has gone: one frame less booked, and A2's ON fits; a
          // bright of 2 needs the dim's 31 frames gone too.
          later =
              hub_->SubmitHouse(House('A'), HouseCommand::kBright, 2, Record());
          again = hub_->SubmitUnit(Code("A2"), On(), Record());
        }}});
  EXPECT_EQ(busy.refusal, Hub::Refusal::kBusy);
  EXPECT_EQ(busy.retry_after, 2);  // A1ON, 1.23 s
  EXPECT_NE(busy.message.find("booked for the next 119 s; try again in 2 s"),
            std::string::npos)
      << busy.message;
  EXPECT_EQ(again.refusal, Hub::Refusal::kNone) << again.message;
  EXPECT_EQ(later.refusal, Hub::Refusal::kBusy);
  EXPECT_EQ(later.retry_after, 39);  // ADIM31 on the air, 38.13 s
}

// A failed command leaves another state than the one it was booked to
// leave: what waits is booked again, and the newest commands that no
// longer fit are refused rather than sent beyond the bound.
TEST_F(HubTest, AfterAFailureWhatNoLongerFitsIsRefused) {
  Preset(R"({"units":{"A1":{"on":false,"level":0}},"last_addressed":{}})");
  bool dropped = false;
  lampsrv_.answer = [&](const std::string& request) {
    Answer answer;
    if (request == "A1ON" && !dropped) {
      dropped = true;
      answer.kind = Answer::Kind::kDrop;
    }
    return answer;
  };
  StartHub();
  Run({{Up(),
        [&] {
          Submit("A1", On());                           // 1 frame
          SubmitHouse('A', HouseCommand::kDim, 31);     // 31, on A1
          Submit("A1", Level(1));                       // 1: A1 is at 1
          SubmitHouse('B', HouseCommand::kDim, 32);     // 32
          SubmitHouse('B', HouseCommand::kBright, 31);  // 31: 96 in all
        }},
       {Outcomes(5)}});
  // A1ON's echo was lost: A1 is unknown, and level 1 is an ON and 31 dim
  // steps from there.
  ASSERT_EQ(outcomes_.size(), 5u);
  EXPECT_EQ(outcomes_[0].result, Result::kUnknown);
  EXPECT_EQ(outcomes_[1].result, Result::kNotSent);  // the bright, newest
  EXPECT_NE(outcomes_[1].error.find("try again in"), std::string::npos)
      << outcomes_[1].error;
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(outcomes_[i].sent) << outcomes_[i].error;
  }
  EXPECT_EQ(Commands(), (std::vector<std::string>{"A1ON", "ADIM31", "A1ON",
                                                  "ADIM31", "BDIM32"}));
  EXPECT_LE(FramesAsked(1), CommandQueue::kMaxFrames);
}

// What the steps of a command left when a later one failed, and a repeat
// whose echo is lost, which changes nothing the hub assumes.
struct FailedStepCase {
  std::string name;
  int rf_repeat;
  UnitTarget target;
  enum class Lampsrv { kDropsTheDim, kRefusesAfterTheOn, kDropsTheSecondOn };
  Lampsrv lampsrv;
  std::vector<std::string> commands;
  Result result;
  UnitState after;
  std::string said;  // in the outcome's error and the unit's note
};

void PrintTo(const FailedStepCase& c, std::ostream* os) { *os << c.name; }

class FailedStepTest : public HubTest,
                       public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStepTest, KeepsWhatTheStepsBeforeItLeft) {
  using Lampsrv = FailedStepCase::Lampsrv;
  const FailedStepCase& c = GetParam();
  settings_.rf_repeat = c.rf_repeat;
  int ons = 0;
  StartHub();
  Run({{Up(),
        [&] {
          lampsrv_.answer = [&](const std::string& request) {
            Answer answer;
            bool on = request == "A1ON" && ++ons > 0;
            if (c.lampsrv == Lampsrv::kDropsTheDim && request == "ADIM22") {
              answer.kind = Answer::Kind::kDrop;
            } else if (c.lampsrv == Lampsrv::kRefusesAfterTheOn && on) {
              lampsrv_.Refuse();
            } else if (c.lampsrv == Lampsrv::kDropsTheSecondOn && on &&
                       ons == 2) {
              answer.kind = Answer::Kind::kDrop;
            }
            return answer;
          };
          Submit("A1", c.target);
        }},
       {Outcomes(1)}});
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(Commands(), c.commands);
  EXPECT_EQ(outcomes_[0].result, c.result);
  EXPECT_EQ(hub_->StateOf(Code("A1")), c.after);
  EXPECT_EQ(hub_->NoteOf(Code("A1")), outcomes_[0].error);
  if (!c.said.empty()) {
    EXPECT_NE(outcomes_[0].error.find(c.said), std::string::npos)
        << outcomes_[0].error;
  } else {
    EXPECT_EQ(outcomes_[0].error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStepTest,
    ::testing::Values(
        FailedStepCase{"ALevelWhoseDimLostItsEcho",
                       1,
                       {UnitTarget::Kind::kLevel, 10},
                       FailedStepCase::Lampsrv::kDropsTheDim,
                       {"A1ON", "ADIM22"},
                       Result::kUnknown,
                       State(true, std::nullopt),
                       "without answering ADIM22: it may have gone out"},
        FailedStepCase{"ALevelWhoseDimWasRefused",
                       1,
                       {UnitTarget::Kind::kLevel, 10},
                       FailedStepCase::Lampsrv::kRefusesAfterTheOn,
                       {"A1ON"},
                       Result::kUnknown,
                       State(true, 32),
                       "only A1ON went out; lampsrv at"},
        FailedStepCase{"OnSentTwiceTheRepeatLostItsEcho",
                       2,
                       {UnitTarget::Kind::kOn},
                       FailedStepCase::Lampsrv::kDropsTheSecondOn,
                       {"A1ON", "A1ON"},
                       Result::kSent,
                       State(true, 32),
                       ""}),
    [](const auto& info) { return info.param.name; });

// The hub stops while lampsrv has a request of a command (it may be
// serving another client first, and act on it once the hub is gone): the
// command ends as a lost reply would end it, and that is what is saved. A
// command that never left the queue leaves its unit as it was, and nothing
// more goes to lampsrv.
struct StopCase {
  std::string name;
  int rf_repeat;
  UnitTarget target;
  std::string held;  // the request lampsrv has when the hub stops
  int earlier;       // how many of it lampsrv answered first
  Result result;
  UnitState after;  // of A1, in the hub and in state.json
  std::string said;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public HubTest,
                 public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, ARequestLampsrvHasIsSavedAsMaybeGoneOut) {
  const StopCase& c = GetParam();
  settings_.rf_repeat = c.rf_repeat;
  Preset(R"({"units":{"A1":{"on":false,"level":0},"B1":{"on":false,)"
         R"("level":0}},"last_addressed":{}})");
  int seen = 0;
  StartHub();
  Run({{Up(),
        [&] {
          lampsrv_.answer = [&](const std::string& request) {
            Answer answer;
            if (request == c.held && seen++ == c.earlier) {
              answer.kind = Answer::Kind::kHang;
            }
            return answer;
          };
          Submit("A1", c.target);
          Submit("B1", On());  // waits behind it
        }},
       {[&] { return seen > c.earlier; }}});
  std::vector<std::string> asked = lampsrv_.requests;
  std::vector<std::string> said = StopSayingOfTheState();

  ASSERT_EQ(outcomes_.size(), 1u) << "B1 never went out, and is not told";
  EXPECT_EQ(outcomes_[0].result, c.result);
  EXPECT_EQ(outcomes_[0].error, c.said);
  EXPECT_EQ(hub_->NoteOf(Code("A1")), c.said);
  EXPECT_EQ(hub_->StateOf(Code("A1")), c.after);
  std::string error;
  AssumedState saved = AssumedState::Load(settings_.state_file, &error);
  EXPECT_EQ(saved.Get(Code("A1")), c.after);
  EXPECT_EQ(saved.Get(Code("B1")), State(false, 0));
  EXPECT_EQ(saved.LastAddressed(House('A')), Code("A1"));
  EXPECT_EQ(said, c.said.empty()
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"state: " + c.said});
  clock_.Advance(10s);
  EXPECT_EQ(lampsrv_.requests, asked) << "asked after the stop";
}

const char kStoppedBefore[] =
    "lampsrv-hub stopped before lampsrv at lampsrv.test:8080 answered ";

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(
        StopCase{"TheOnlyRequest",
                 1,
                 {UnitTarget::Kind::kOn},
                 "A1ON",
                 0,
                 Result::kUnknown,
                 State(std::nullopt, std::nullopt),
                 std::string(kStoppedBefore) +
                     "A1ON: it may have gone out, so the state is not known"},
        StopCase{"TheDimAfterAnAnsweredOn",
                 1,
                 {UnitTarget::Kind::kLevel, 20},
                 "ADIM12",
                 0,
                 Result::kUnknown,
                 State(true, std::nullopt),
                 std::string(kStoppedBefore) +
                     "ADIM12: it may have gone out, so the state is not known"},
        // A repeat changes nothing the hub assumes: only the dim after it
        // is left out.
        StopCase{"ARepeatBeforeTheDim",
                 2,
                 {UnitTarget::Kind::kLevel, 20},
                 "A1ON",
                 1,
                 Result::kUnknown,
                 State(true, 32),
                 "only A1ON went out; lampsrv-hub stopped before the rest"},
        // Every request echoed; lampsrv still had the STATUS after them.
        StopCase{"TheStatusAfterIt",
                 1,
                 {UnitTarget::Kind::kOn},
                 "STATUS",
                 0,
                 Result::kSent,
                 State(true, 32),
                 ""}),
    [](const auto& info) { return info.param.name; });

// A state that could not be written is lost at the stop: one line says so.
TEST_F(HubTest, AStopWithTheStateUnsavedSaysItIsLost) {
  settings_.state_file = dir_ + "/gone/state.json";
  StartHub();
  Run({{Up(), [&] { Submit("A1", On()); }},
       {[&] { return !hub_->save_error().empty(); }}});
  EXPECT_EQ(StopSayingOfTheState(),
            std::vector<std::string>{
                "state: stopping, and what changed since the last save is "
                "lost: cannot save state.json: No such file or directory"});
}

// The state is written only when it changed, and at most every
// save_interval; the last change is on disk once the hub is flushed.
TEST_F(HubTest, StateIsWrittenOnlyOnAChangeAndNotAfterEveryCommand) {
  settings_.save_interval = 1h;
  StartHub();
  auto inode = [&] {
    struct stat info {};
    return stat(settings_.state_file.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  ino_t first = 0;
  Run({{Up(), [&] { Submit("A1", On()); }},
       {[&] { return inode() != 0; },
        [&] {
          first = inode();
          Submit("A1", On());  // no change
          Submit("B1", Off());
        }},
       {Outcomes(3)}});
  EXPECT_EQ(inode(), first);
  std::string error;
  EXPECT_EQ(AssumedState::Load(settings_.state_file, &error).Get(Code("B1")),
            State(std::nullopt, std::nullopt));
  hub_->Flush();
  EXPECT_NE(inode(), first);
  EXPECT_EQ(AssumedState::Load(settings_.state_file, &error).Get(Code("B1")),
            State(false, 0));
}

TEST_F(HubTest, AFailedSaveIsSaidKeptInMemoryAndTriedAgain) {
  const std::string gone = dir_ + "/gone";
  settings_.state_file = gone + "/state.json";
  StartHub();
  std::vector<std::string> saving;
  Run({{Up(),
        [&] {
          Watch(hub_->OnStatusChanged(
              [&] { saving.push_back(hub_->save_error()); }));
          Submit("A1", On());
        }},
       {[&] { return !hub_->save_error().empty(); },
        [&] {
          EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 32));
          std::filesystem::create_directory(gone);
        }},
       {[&] { return hub_->save_error().empty(); }}});
  EXPECT_EQ(saving,
            (std::vector<std::string>{
                "cannot save state.json: No such file or directory", ""}));
  std::string error;
  EXPECT_EQ(AssumedState::Load(settings_.state_file, &error).Get(Code("A1")),
            State(true, 32));
  EXPECT_EQ(std::filesystem::exists(settings_.state_file + ".tmp"), false);
}

TEST_F(HubTest, SavedLevelsAboveTheDimStepsAreLowered) {
  {
    std::ofstream file(settings_.state_file);
    file << R"({"units":{"A1":{"on":true,"level":30},"A2":{"on":true,)"
         << R"("level":12},"B1":{"on":null,"level":31}},"last_addressed":{}})";
  }
  settings_.dim_steps = 16;
  StartHub();
  EXPECT_EQ(hub_->StateOf(Code("A1")), State(true, 16));
  EXPECT_EQ(hub_->StateOf(Code("A2")), State(true, 12));
  EXPECT_EQ(hub_->StateOf(Code("B1")), State(std::nullopt, 16));
  StopHub();
  std::string error;
  EXPECT_EQ(AssumedState::Load(settings_.state_file, &error).Get(Code("A1")),
            State(true, 16));
}

}  // namespace

namespace {

// A command that comes while lampsrv is slow to answer waits behind it:
// told so soon (from the loop), pending until it is done or failed.
TEST_F(HubTest, ACommandBehindAHeldOneIsToldAndFailedWithItsUnitFreed) {
  settings_.answer_time = 100ms;
  settings_.frame_time = 50ms;
  settings_.reply_limit = 500ms;
  bool hang = false;
  lampsrv_.answer = [&](const std::string& request) {
    Answer answer;
    if (hang && request != "STATUS") answer.kind = Answer::Kind::kHang;
    return answer;
  };
  StartHub();
  bool inside_submit = false, told_inside = false, told = false;
  bool pending_at_failure = true;
  Run({{[&] { return hub_->lampsrv_up() && Count("STATUS") == 1; },
        [&] {
          hang = true;
          hub_->SubmitUnit(Code("A1"), On(), Record(), [] {});
        }},
       {[&] { return hub_->PendingOf(Code("A1")); },
        [&] {
          inside_submit = true;
          hub_->SubmitHouse(
              House('B'), HouseCommand::kAllUnitsOff, 0,
              [&](const CommandOutcome& outcome) {
                pending_at_failure = hub_->PendingOf(Code("B2"));
                outcomes_.push_back(outcome);
              },
              [&] {
                told_inside = inside_submit;
                told = true;
              });
          inside_submit = false;
        }},
       {[&] { return told; },
        [&] {
          EXPECT_TRUE(hub_->PendingOf(Code("B1")));
          EXPECT_TRUE(hub_->PendingOf(Code("b2")));
        }},
       // A1ON goes unanswered, then the LOAD after it: lampsrv is down.
       {Outcomes(2)}});
  EXPECT_FALSE(told_inside);
  EXPECT_EQ(outcomes_[0].result, Result::kUnknown);
  EXPECT_EQ(outcomes_[1].result, Result::kNotSent);
  EXPECT_FALSE(pending_at_failure);
  EXPECT_FALSE(hub_->PendingOf(Code("B2")));
  EXPECT_EQ(changes_.back().first, "B2");
  EXPECT_EQ(Commands(), std::vector<std::string>{"A1ON"});
}

}  // namespace
