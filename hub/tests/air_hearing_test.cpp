// The hub hearing the air, on a fake clock: copies of a press counted once,
// a remote's dims per five copies, the hub's own frames come back, and each
// command judged heard or not heard. Each case is a script of what is heard
// and sent, and what the hub then shows.

#include "core/air_hearing.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "codes.h"
#include "core/air_press.h"
#include "core/rf_word.h"
#include "hub_fixture.h"

using namespace std::chrono_literals;

namespace {

const char kListing[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\nA3\nDesk lamp\n"
    "--PAGE--\nKitchen\nB1\nCeiling light\n";

// What a unit shows at the end of a case.
struct Shown {
  std::optional<bool> on{};
  std::optional<int> level{};
  std::optional<bool> heard{};
  bool estimated = false;
};

struct HearingCase {
  const char* name;
  // "hear A1ON 5": five copies of lampsrv's word for A1ON, 80 ms apart;
  // "hear 0x6098 11": of a word as remotes send it; "wait 1500" (ms);
  // "send A1 on", "send A1 off", "send A1 20" (a level), "send A alon",
  // "send A dim 3": a command through the hub, run to its end.
  std::vector<std::string> script;
  std::map<std::string, Shown> units;
  std::vector<std::string> events{};  // the presses heard, as event types
  bool receiver = true;
  std::string unheard{};
  std::optional<bool> last_heard{};
};

void PrintTo(const HearingCase& c, std::ostream* out) { *out << c.name; }

class HearingTest : public HubOnAClock,
                    public ::testing::WithParamInterface<HearingCase> {
 protected:
  void SetUp() override {
    HubOnAClock::SetUp();
    settings_.appliances = {Code("A2")};
    lampsrv_.listing = kListing;
    hub_ = MakeHub(link_);
    Watch(hub_->OnPressHeard([this](const AirPress& press) {
      events_.push_back(EventTypeOf(press));
    }));
    hub_->Start();
    clock_.Advance(10ms);
    ASSERT_TRUE(hub_->lampsrv_up());
  }

  void Hear(uint16_t word, int copies) {
    for (int i = 0; i < copies; ++i) {
      EXPECT_TRUE(hub_->HearWord(word));
      clock_.Advance(80ms);
    }
  }

  void Send(const std::string& code, const std::string& what, int steps) {
    std::optional<CommandOutcome> outcome;
    auto done = [&outcome](const CommandOutcome& o) { outcome = o; };
    Hub::Submitted submitted;
    if (std::optional<UnitCode> unit = ParseUnitCode(code)) {
      UnitTarget target{what == "on"    ? UnitTarget::Kind::kOn
                        : what == "off" ? UnitTarget::Kind::kOff
                                        : UnitTarget::Kind::kLevel};
      if (target.kind == UnitTarget::Kind::kLevel)
        target.level = std::stoi(what);
      submitted = hub_->SubmitUnit(*unit, target, done);
    } else {
      HouseCommand command = what == "alon"  ? HouseCommand::kAllLightsOn
                             : what == "dim" ? HouseCommand::kDim
                                             : HouseCommand::kAllUnitsOff;
      submitted = hub_->SubmitHouse(House(code), command, steps, done);
    }
    ASSERT_EQ(submitted.refusal, Hub::Refusal::kNone) << submitted.message;
    clock_.Advance(50ms);
    ASSERT_TRUE(outcome && outcome->sent) << code << " " << what;
  }

  void Run(const std::string& line) {
    std::istringstream words(line);
    std::string verb, first, second, third;
    words >> verb >> first >> second >> third;
    if (verb == "wait") {
      clock_.Advance(std::chrono::milliseconds(std::stoi(first)));
    } else if (verb == "hear") {
      uint16_t word = first.rfind("0x", 0) == 0
                          ? static_cast<uint16_t>(std::stoi(first, nullptr, 16))
                          : WordOfRequest(first).value();
      Hear(word, std::stoi(second));
    } else {
      ASSERT_EQ(verb, "send") << line;
      Send(first, second, third.empty() ? 0 : std::stoi(third));
    }
  }

  std::vector<std::string> events_;
};

TEST_P(HearingTest, WhatIsHeardChangesWhatTheHubShows) {
  const HearingCase& c = GetParam();
  for (const std::string& line : c.script) {
    Run(line);
    if (HasFatalFailure()) return;
  }
  for (const auto& [code, shown] : c.units) {
    std::optional<UnitView> view = hub_->ViewOf(Code(code));
    ASSERT_TRUE(view) << code;
    EXPECT_EQ(view->state.on, shown.on) << code;
    EXPECT_EQ(view->state.level, shown.level) << code;
    EXPECT_EQ(view->heard, shown.heard) << code;
    EXPECT_EQ(view->estimated, shown.estimated) << code;
  }
  EXPECT_EQ(events_, c.events);
  HubStatus status = hub_->Status();
  EXPECT_EQ(status.receiver, c.receiver);
  EXPECT_EQ(status.unheard, c.unheard);
  EXPECT_EQ(status.last_heard, c.last_heard);
  EXPECT_EQ(status.rf_ignored, 0);
}

const std::string kUnheard = AirHearing::kUnheardLine;

INSTANTIATE_TEST_SUITE_P(
    Air, HearingTest,
    ::testing::Values(
        HearingCase{"PalmPadOnIsOnePress",
                    {"hear A1ON 5"},
                    {{"A1", {true, 32}}},
                    {"A1 on"}},
        HearingCase{"ACopyASecondLaterIsANewPress",
                    {"hear A2OFF 5", "wait 1000", "hear A2OFF 5"},
                    {{"A2", {false, std::nullopt}}},
                    {"A2 off", "A2 off"}},
        HearingCase{"UnlistedUnitFiresItsEventOnly",
                    {"hear B2OFF 5", "hear 0x7090 5"},
                    {{"B1", {true, 32}}},
                    {"B2 off", "B all lights on"}},
        HearingCase{"UnlistedHouseChangesNothing",
                    {"hear C1ON 5", "hear 0x4080 5"},
                    {{"A1", {}}, {"B1", {}}},
                    {"C1 on", "C all units off"}},
        HearingCase{"RemoteAllUnitsOff",
                    {"hear A1ON 5", "hear A2ON 5", "hear 0x6080 6"},
                    {{"A1", {false, 0}}, {"A2", {false, std::nullopt}}},
                    {"A1 on", "A2 on", "A all units off"}},
        // Its 0x04 bit set, as some transmitters send it: still all off.
        HearingCase{"AllUnitsOffWithTheUnitBit",
                    {"hear A1ON 5", "hear 0x6480 5"},
                    {{"A1", {false, 0}}},
                    {"A1 on", "A all units off"}},
        HearingCase{"RemoteDimOneStepPerFiveCopies",
                    {"hear A3ON 5", "hear 0x6098 11"},
                    {{"A3", {true, 29, std::nullopt, true}}, {"A1", {}}},
                    {"A3 on", "A dim"}},
        HearingCase{"HeldBrightAfterTheHubsLevel",
                    {"hear A1ON 1", "send A3 10", "hear 0x6088 10"},
                    {{"A3", {true, 12, std::nullopt, true}}},
                    {"A1 on", "A bright"}},
        HearingCase{"LampsrvsDimWordFromAnotherSender",
                    {"hear A1ON 5", "hear ADIM 5"},
                    {{"A1", {true, 31, std::nullopt, true}}},
                    {"A1 on", "A dim"}},
        HearingCase{"TheHubsCommandEndsTheEstimate",
                    {"hear A1ON 5", "hear 0x6098 5", "wait 1000", "send A1 20",
                     "hear A1ON 1", "hear ADIM 1", "wait 5000"},
                    {{"A1", {true, 20, true, false}}},
                    {"A1 on", "A dim"},
                    true,
                    "",
                    true},
        HearingCase{"OwnFramesHeardBackAreNotAppliedTwice",
                    {"hear B1OFF 1", "wait 1000", "send A1 20", "hear A1ON 1",
                     "wait 1000", "hear ADIM 5", "wait 1200", "hear ADIM 5",
                     "wait 5000"},
                    {{"A1", {true, 20, true}}},
                    {"B1 off"},
                    true,
                    "",
                    true},
        HearingCase{"OwnCommandNeverHeard",
                    {"hear B1ON 1", "send A1 on", "wait 5100"},
                    {{"A1", {true, 32, false}}, {"B1", {true, 32}}},
                    {"B1 on"},
                    true,
                    "",
                    false},
        HearingCase{"PartlyHeardIsNotHeard",
                    {"hear B1ON 1", "send A1 20", "hear A1ON 1", "wait 5100"},
                    {{"A1", {true, 20, false}}},
                    {"B1 on"},
                    true,
                    "",
                    false},
        HearingCase{"HeardTooLate",
                    {"hear B1ON 1", "send A1 on", "wait 5100", "hear A1ON 5"},
                    {{"A1", {true, 32, false}}},
                    {"B1 on", "A1 on"},
                    true,
                    "",
                    false},
        HearingCase{"NoReceiverNoMark",
                    {"send A1 on", "wait 5100"},
                    {{"A1", {true, 32}}},
                    {},
                    false},
        HearingCase{"AllLightsOnCannotBeReported",
                    {"hear B1ON 1", "send A alon", "wait 5100"},
                    {{"A1", {true, 32}}, {"A3", {true, 32}}},
                    {"B1 on"},
                    true},
        HearingCase{"HouseDimHeardMarksTheLastAddressed",
                    {"hear B1ON 1", "send A1 on", "send A dim 2", "hear A1ON 1",
                     "hear ADIM 1", "wait 1200", "hear ADIM 1", "wait 5000"},
                    {{"A1", {true, 30, true}},
                     {"A3", {std::nullopt, std::nullopt, true}}},
                    {"B1 on"},
                    true,
                    "",
                    true},
        HearingCase{"ThreeNotHeardInARow",
                    {"hear B1ON 1", "send A1 on", "send A1 off", "send A3 on",
                     "wait 5100"},
                    {{"A1", {false, 0, false}}, {"A3", {true, 32, false}}},
                    {"B1 on"},
                    true,
                    kUnheard,
                    false},
        HearingCase{"OneHeardEndsTheRun",
                    {"hear B1ON 1", "send A1 on", "send A1 off", "send A3 on",
                     "wait 5100", "send A3 off", "hear A3OFF 1", "wait 5000"},
                    {{"A1", {false, 0, false}}, {"A3", {false, 0, true}}},
                    {"B1 on"},
                    true,
                    "",
                    true}),
    [](const ::testing::TestParamInfo<HearingCase>& info) {
      return std::string(info.param.name);
    });

class HearingLogTest : public HearingTest {};

// The line comes once for a run of commands not heard, again only after one
// was heard; words that are no press are counted, and change nothing.
TEST_F(HearingLogTest, TheUnheardLineOncePerRunAndJunkCounted) {
  testing::internal::CaptureStdout();
  for (const char* line :
       {"hear B1ON 1", "send A1 on", "send A1 off", "send A1 on", "send A1 off",
        "wait 5100", "send A3 on", "hear A3ON 1", "wait 5000", "send A1 on",
        "send A1 off", "send A1 on", "wait 5100"}) {
    Run(line);
  }
  EXPECT_FALSE(hub_->HearWord(0x6001));  // a bit no X10 word has
  EXPECT_FALSE(hub_->HearWord(0x60A0));  // no such function
  hub_->CountIgnored();
  HubLogFlush();
  std::string log = testing::internal::GetCapturedStdout();
  std::size_t first = log.find(kUnheard);
  ASSERT_NE(first, std::string::npos) << log;
  std::size_t second = log.find(kUnheard, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find(kUnheard, second + 1), std::string::npos) << log;
  EXPECT_EQ(hub_->Status().rf_ignored, 3);
  EXPECT_EQ(hub_->Status().unheard, kUnheard);
  EXPECT_EQ(events_, (std::vector<std::string>{"B1 on"}));
}

// Every word lampsrv sends reads back as the press it is, and the 32 bits
// on the air carry it.
TEST(AirPressTest, LampsrvsWordsReadBack) {
  struct Case {
    const char* request;
    AirPress::Kind kind;
    HouseCommand command;  // kHouse only
    const char* event;
    bool reported;
  };
  constexpr AirPress::Kind kHouse = AirPress::Kind::kHouse;
  const Case cases[] = {
      {"A1ON", AirPress::Kind::kOn, {}, "A1 on", true},
      {"P16OFF", AirPress::Kind::kOff, {}, "P16 off", true},
      {"M9ON", AirPress::Kind::kOn, {}, "M9 on", true},
      {"ADIM", kHouse, HouseCommand::kDim, "A dim", true},
      {"GBRIGHT", kHouse, HouseCommand::kBright, "G bright", true},
      {"AALON", kHouse, HouseCommand::kAllLightsOn, "A all lights on", false},
      {"AALOFF", kHouse, HouseCommand::kAllLightsOff, "", false},
      {"AAUON", kHouse, HouseCommand::kAllUnitsOn, "", false},
      {"EAUOFF", kHouse, HouseCommand::kAllUnitsOff, "E all units off", true},
  };
  for (const Case& c : cases) {
    uint16_t word = WordOfRequest(c.request).value();
    EXPECT_EQ(WordOfAirBits(AirBitsOf(word)), word) << c.request;
    std::optional<AirPress> press = PressOfWord(word);
    ASSERT_TRUE(press) << c.request;
    EXPECT_EQ(press->kind, c.kind) << c.request;
    if (c.kind == kHouse) {
      EXPECT_EQ(press->command, c.command) << c.request;
    }
    EXPECT_EQ(EventTypeOf(*press), c.event) << c.request;
    EXPECT_EQ(ReceiverReports(word), c.reported) << c.request;
  }
  for (int unit = 1; unit <= 16; ++unit) {
    std::string code = "K" + std::to_string(unit);
    std::optional<AirPress> press = PressOfWord(*WordOfRequest(code + "OFF"));
    ASSERT_TRUE(press);
    EXPECT_EQ(press->unit, Code(code));
  }
  // A1 ON as rtl_433 reports it: 0x609F00FF.
  EXPECT_EQ(WordOfAirBits(0x609F00FFu), WordOfRequest("A1ON"));
  EXPECT_EQ(WordOfRequest("ADIM12"), WordOfRequest("ADIM"));
  std::vector<std::string> types = EventTypesOf(House('B'));
  ASSERT_EQ(types.size(), 36u);
  EXPECT_EQ(types[0], "B1 on");
  EXPECT_EQ(types[31], "B16 off");
  EXPECT_EQ(types[35], "B all units off");
}

}  // namespace
