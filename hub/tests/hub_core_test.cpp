// The hub's core on a fake clock, the stand-in for lampsrv as its link:
// each case is what lampsrv answers and what the hub then makes of it, with
// no socket and no real time passing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codes.h"
#include "core/assumed_state.h"
#include "hub_fixture.h"

using namespace std::chrono_literals;
using Answer = FakeLampsrv::Answer;
using Kind = FakeLampsrv::Answer::Kind;
using Result = CommandOutcome::Result;

namespace {

const char kListing[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\n"
    "--PAGE--\nKitchen\nB1\nCeiling light\nB2\nCoffee maker\n";

class HubCoreTest : public HubOnAClock {
 protected:
  void SetUp() override {
    HubOnAClock::SetUp();
    lampsrv_.listing = kListing;
  }

  void StartHub() {
    hub_ = MakeHub(link_);
    Watch(hub_->OnUnitChanged([this](UnitCode code, const UnitState&) {
      if (hub_->PendingOf(code)) pending_seen_ = true;
    }));
    Watch(hub_->OnPagesChanged([this] { ++pages_changed_; }));
    hub_->Start();
  }
  Hub::Done Record() {
    return [this](const CommandOutcome& outcome) { outcome_ = outcome; };
  }

  std::optional<CommandOutcome> outcome_;
  bool pending_seen_ = false;
  int pages_changed_ = 0;
};

// Each case starts from A1 off and A2 the unit addressed last in house A,
// both as lampsrv confirmed them, and asks A1 on.
struct ReplyCase {
  const char* name;
  std::vector<std::pair<std::string, Answer>> script;
  std::vector<std::string> requests;  // what lampsrv is asked, after start
  Result result;
  std::string error;          // the outcome's
  std::optional<bool> a1_on;  // what the hub then assumes of A1
  std::optional<int> a1_level;
  std::string note;            // A1's note afterwards
  const char* last_addressed;  // in house A, afterwards
  std::string transmitter;     // transmitter_error() afterwards
  bool up;
  bool pending;  // A1 was pending on the way
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyTest : public HubCoreTest,
                  public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ACommandEndsAsLampsrvAnswersIt) {
  const ReplyCase& c = GetParam();
  StartHub();
  clock_.Advance(10ms);
  ASSERT_TRUE(hub_->lampsrv_up());
  for (const char* code : {"A1", "A2"}) {
    hub_->SubmitUnit(Code(code), {UnitTarget::Kind::kOff}, Record());
    clock_.Advance(10ms);
    ASSERT_TRUE(outcome_ && outcome_->sent) << code;
  }
  EXPECT_EQ(lampsrv_.requests,
            (std::vector<std::string>{"LOAD", "STATUS", "A1OFF", "STATUS",
                                      "A2OFF", "STATUS"}));
  lampsrv_.requests.clear();
  outcome_.reset();
  pending_seen_ = false;
  std::vector<UnitState> told;  // A1's state at each change told
  Watch(hub_->OnUnitChanged([&](UnitCode code, const UnitState& state) {
    if (code == Code("A1")) told.push_back(state);
  }));
  for (const auto& [request, answer] : c.script) {
    lampsrv_.Script(request, answer);
  }
  Hub::Submitted submitted =
      hub_->SubmitUnit(Code("a1"), {UnitTarget::Kind::kOn}, Record());
  ASSERT_EQ(submitted.refusal, Hub::Refusal::kNone) << submitted.message;
  clock_.Advance(2s);
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->result, c.result) << outcome_->error;
  EXPECT_EQ(outcome_->sent, c.result == Result::kSent);
  EXPECT_EQ(outcome_->error, c.error);
  EXPECT_EQ(lampsrv_.requests, c.requests);
  UnitState a1 = hub_->StateOf(Code("A1"));
  EXPECT_EQ(a1.on, c.a1_on);
  EXPECT_EQ(a1.level, c.a1_level);
  EXPECT_EQ(hub_->NoteOf(Code("A1")), c.note);
  EXPECT_EQ(hub_->transmitter_error(), c.transmitter);
  EXPECT_EQ(hub_->Available(), c.up && c.transmitter.empty());
  EXPECT_EQ(hub_->lampsrv_up(), c.up);
  EXPECT_EQ(pending_seen_, c.pending);
  EXPECT_FALSE(hub_->PendingOf(Code("A1")));
  // A LOAD that failed says nothing of the house: the pages stay.
  EXPECT_EQ(hub_->Units().size(), 4u);
  EXPECT_EQ(pages_changed_, 1);
  // A change is told, and what is told last is what the hub assumes.
  if (!(a1.on == std::optional<bool>(false) && a1.level == 0)) {
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), a1);
  }
  // What the next hub starts from.
  hub_->Flush();
  std::string error;
  AssumedState saved = AssumedState::Load(settings_.state_file, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(saved.Get(Code("A1")), a1);
  EXPECT_EQ(saved.LastAddressed(House('A')), Code(c.last_addressed));
}

const char kMayHaveGoneOut[] =
    ": it may have gone out, so the state is not known";
const std::string kClosed =
    std::string(
        "lampsrv at lampsrv.test:8080 closed the connection without "
        "answering A1ON") +
    kMayHaveGoneOut;
const std::string kNoEcho =
    std::string("lampsrv at lampsrv.test:8080 answered \"HELLO\" to A1ON") +
    kMayHaveGoneOut;
const std::string kReset =
    std::string(
        "lampsrv at lampsrv.test:8080 receive from "
        "lampsrv.test:8080: Connection reset by peer after A1ON") +
    kMayHaveGoneOut;
const std::string kNeverAnswered =
    "lampsrv did not answer within 0.8 s: the command may have gone out, so "
    "the state is not known";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"Echo",
                  {},
                  {"A1ON", "STATUS"},
                  Result::kSent,
                  "",
                  true,
                  32,
                  "",
                  "A1",
                  "",
                  true,
                  false},
        ReplyCase{"LateEcho",
                  {{"A1ON", {Kind::kEcho, 500ms}}},
                  {"A1ON", "STATUS"},
                  Result::kSent,
                  "",
                  true,
                  32,
                  "",
                  "A1",
                  "",
                  true,
                  true},
        // Nothing reached lampsrv, so nothing can have changed.
        ReplyCase{"Refused",
                  {{"A1ON", {Kind::kRefuse}}, {"LOAD", {Kind::kRefuse}}},
                  // Down, and up again at the second retry.
                  {"A1ON", "LOAD", "LOAD", "STATUS"},
                  Result::kNotSent,
                  "lampsrv at lampsrv.test:8080 is not answering (connect to "
                  "lampsrv.test:8080: Connection refused)",
                  false,
                  0,
                  "",
                  "A2",
                  "",
                  true,
                  false},
        // lampsrv had the request and closed the connection before its
        // echo (it restarted mid-frame): the frame may have gone out.
        ReplyCase{"ClosedWithoutAnswer",
                  {{"A1ON", {Kind::kDrop}}},
                  {"A1ON", "LOAD", "STATUS"},
                  Result::kUnknown,
                  kClosed,
                  std::nullopt,
                  std::nullopt,
                  kClosed,
                  "A1",
                  "",
                  true,
                  false},
        // The LOAD after it is dropped too: an empty reply, asked for again
        // soon.
        ReplyCase{"ClosedWithoutAnswerAndTheLoadToo",
                  {{"A1ON", {Kind::kDrop}}, {"LOAD", {Kind::kDrop}}},
                  {"A1ON", "LOAD", "STATUS", "LOAD", "STATUS"},
                  Result::kUnknown,
                  kClosed,
                  std::nullopt,
                  std::nullopt,
                  kClosed,
                  "A1",
                  "",
                  true,
                  false},
        // It reached something, but not as lampsrv answers.
        ReplyCase{"NoEcho",
                  {{"A1ON", {Kind::kText, 1ms, "HELLO"}}},
                  {"A1ON", "LOAD", "STATUS"},
                  Result::kUnknown,
                  kNoEcho,
                  std::nullopt,
                  std::nullopt,
                  kNoEcho,
                  "A1",
                  "",
                  true,
                  false},
        ReplyCase{"ResetAfterSending",
                  {{"A1ON", {Kind::kReset}}},
                  {"A1ON", "LOAD", "STATUS"},
                  Result::kUnknown,
                  kReset,
                  std::nullopt,
                  std::nullopt,
                  kReset,
                  "A1",
                  "",
                  true,
                  false},
        ReplyCase{"NeverAnswered",
                  {{"A1ON", {Kind::kHang}}},
                  {"A1ON", "LOAD", "STATUS"},
                  Result::kUnknown,
                  kNeverAnswered,
                  std::nullopt,
                  std::nullopt,
                  kNeverAnswered,
                  "A1",
                  "",
                  true,
                  true},
        // lampsrv echoes a command whose frame could not go out; STATUS
        // says so, and what the command was to change stays as it was.
        ReplyCase{"TransmitterFails",
                  {{"STATUS", {Kind::kText, 1ms, "FAIL cannot open port\n"}}},
                  {"A1ON", "STATUS"},
                  Result::kNotSent,
                  "cannot open port",
                  false,
                  0,
                  "",
                  "A2",
                  "cannot open port",
                  true,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing that drops units is taken only when a second LOAD, exactly
// confirm_delay later, says the same; a first LOAD is taken as it comes.
TEST_F(HubCoreTest, AListingThatDropsUnitsWaitsForASecondLoad) {
  settings_.idle_status_period = 2 * settings_.refresh_period;  // none here
  StartHub();
  clock_.Advance(10ms);
  ASSERT_EQ(hub_->Units().size(), 4u);
  EXPECT_EQ(pages_changed_, 1);
  lampsrv_.listing = "--PAGE--\nKitchen\nB1\nCeiling light\n";
  lampsrv_.requests.clear();
  clock_.Advance(settings_.refresh_period);
  EXPECT_EQ(lampsrv_.requests, (std::vector<std::string>{"LOAD", "STATUS"}));
  EXPECT_EQ(hub_->Units().size(), 4u);
  clock_.Advance(settings_.confirm_delay - 10ms);
  EXPECT_EQ(lampsrv_.requests.size(), 2u) << "asked again too soon";
  clock_.Advance(20ms);
  EXPECT_EQ(lampsrv_.requests.size(), 4u);
  ASSERT_EQ(hub_->Units().size(), 1u);
  EXPECT_EQ(hub_->Units()[0].code, Code("B1"));
  EXPECT_EQ(pages_changed_, 2);
}

// While lampsrv refuses, LOAD is asked every retry_period, and commands
// are refused until it answers.
TEST_F(HubCoreTest, DownLampsrvIsAskedAgainEveryRetryPeriod) {
  for (int i = 0; i < 3; ++i) lampsrv_.Script("LOAD", {Kind::kRefuse});
  StartHub();
  clock_.Advance(10ms);
  EXPECT_FALSE(hub_->lampsrv_up());
  EXPECT_EQ(
      hub_->SubmitUnit(Code("A1"), {UnitTarget::Kind::kOn}, Record()).refusal,
      Hub::Refusal::kLampsrvDown);
  clock_.Advance(2 * settings_.retry_period);
  EXPECT_EQ(lampsrv_.requests,
            (std::vector<std::string>{"LOAD", "LOAD", "LOAD"}));
  EXPECT_FALSE(hub_->lampsrv_up());
  clock_.Advance(settings_.retry_period);
  EXPECT_TRUE(hub_->lampsrv_up());
  EXPECT_FALSE(outcome_) << "a refused command has no outcome";
}

// The transmitter's error is the STATUS line's text after "FAIL ", up to
// the start lampsrv names at its end (an older lampsrv names none).
TEST_F(HubCoreTest, TheStartIsNoPartOfTheTransmittersError) {
  const struct {
    const char* status;
    const char* error;
  } kCases[] = {
      {"OK last frame sent; started 2026-05-01 12:00:00 UTC, pid 4711\n", ""},
      {"FAIL lampsrv: cannot open /dev/ttyS0: Device or resource busy; "
       "started 2026-05-01 12:00:00 UTC, pid 4711\n",
       "lampsrv: cannot open /dev/ttyS0: Device or resource busy"},
      {"FAIL lampsrv: cannot open /dev/a; started b; started 2026-05-01 "
       "12:00:00 UTC, pid 4711\n",
       "lampsrv: cannot open /dev/a; started b"},
      {"FAIL lampsrv: cannot open /dev/ttyS0: Device or resource busy\n",
       "lampsrv: cannot open /dev/ttyS0: Device or resource busy"},
  };
  for (const auto& c : kCases) {
    lampsrv_.status = c.status;
    StartHub();
    clock_.Advance(10ms);
    EXPECT_TRUE(hub_->lampsrv_up()) << c.status;
    EXPECT_EQ(hub_->transmitter_error(), c.error) << c.status;
    watching_.clear();
    StopHub();
  }
}

// While up and asked nothing, the hub asks STATUS every
// idle_status_period; while down, only LOAD, every retry_period.
TEST_F(HubCoreTest, AnIdleHubAsksStatusEveryPollPeriod) {
  StartHub();
  clock_.Advance(10ms);
  lampsrv_.requests.clear();
  clock_.Advance(settings_.idle_status_period - 20ms);
  EXPECT_TRUE(lampsrv_.requests.empty());
  clock_.Advance(20ms);
  EXPECT_EQ(lampsrv_.requests, std::vector<std::string>{"STATUS"});
  clock_.Advance(settings_.idle_status_period);
  EXPECT_EQ(lampsrv_.requests, (std::vector<std::string>{"STATUS", "STATUS"}));

  lampsrv_.answer = [](const std::string&) { return Answer(Kind::kRefuse); };
  lampsrv_.requests.clear();
  clock_.Advance(settings_.idle_status_period);
  ASSERT_FALSE(hub_->lampsrv_up());
  lampsrv_.requests.clear();
  clock_.Advance(settings_.idle_status_period);
  // A LOAD that found no lampsrv says nothing of the house.
  EXPECT_EQ(hub_->Units().size(), 4u);
  EXPECT_EQ(pages_changed_, 1);
  // About every retry_period, and nothing but LOAD.
  EXPECT_GT(lampsrv_.requests.size(),
            static_cast<std::size_t>(settings_.idle_status_period /
                                     (2 * settings_.retry_period)));
  EXPECT_EQ(std::count(lampsrv_.requests.begin(), lampsrv_.requests.end(),
                       std::string("LOAD")),
            static_cast<long>(lampsrv_.requests.size()));
}

// The listing lampsrv reads at its start reaches the hub at the next poll
// after a restart, with or without commands: a STATUS naming another start
// asks for LOAD at once (and a listing that drops units is confirmed as
// ever). A lampsrv away while it restarts is asked for LOAD when it comes
// back, once.
struct RestartCase {
  const char* name;
  std::string started_before, started_after;
  const char* listing_after;
  bool poll_refused;  // the poll's STATUS finds lampsrv away
  bool commands;      // a command every 5 s meanwhile
  int loads;          // in the poll period after the restart
  std::size_t units;  // then
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class RestartTest : public HubCoreTest,
                    public ::testing::WithParamInterface<RestartCase> {};

const char kWithoutA2[] =
    "--PAGE--\nLiving room\nA1\nFloor lamp\n"
    "--PAGE--\nKitchen\nB1\nCeiling light\nB2\nCoffee maker\n";
const char kFirstStart[] = "2026-05-01 12:00:00 UTC, pid 4711";
const char kRestarted[] = "2026-05-01 12:00:00 UTC, pid 4712";  // same second

TEST_P(RestartTest, ANewHouseFileReachesTheHubAtTheNextPoll) {
  const RestartCase& c = GetParam();
  lampsrv_.started = c.started_before;
  StartHub();
  clock_.Advance(10ms);
  ASSERT_EQ(hub_->Units().size(), 4u);
  lampsrv_.requests.clear();
  lampsrv_.started = c.started_after;
  lampsrv_.listing = c.listing_after;
  if (c.poll_refused) lampsrv_.Script("STATUS", {Kind::kRefuse});
  // Up to just before the poll, then the poll and what follows it.
  std::chrono::milliseconds until_poll = settings_.idle_status_period - 20ms;
  for (auto span :
       {until_poll, settings_.idle_status_period - until_poll + 500ms}) {
    for (auto passed = 0ms; passed < span; passed += 5000ms) {
      if (c.commands) {
        hub_->SubmitUnit(Code("B1"), {UnitTarget::Kind::kOn}, Record());
      }
      clock_.Advance(
          std::min<std::chrono::milliseconds>(5000ms, span - passed));
    }
    if (span == until_poll) {
      EXPECT_EQ(std::count(lampsrv_.requests.begin(), lampsrv_.requests.end(),
                           std::string("LOAD")),
                0)
          << "before the poll";
      EXPECT_EQ(hub_->Units().size(), 4u);
    }
  }
  EXPECT_EQ(std::count(lampsrv_.requests.begin(), lampsrv_.requests.end(),
                       std::string("LOAD")),
            c.loads);
  EXPECT_EQ(hub_->Units().size(), c.units);
  EXPECT_TRUE(hub_->lampsrv_up());
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartTest,
    ::testing::Values(RestartCase{"AUnitRemoved", kFirstStart, kRestarted,
                                  kWithoutA2, false, false, 2, 3},
                      RestartCase{"AUnitRemovedWhileCommandsCome", kFirstStart,
                                  kRestarted, kWithoutA2, false, true, 2, 3},
                      RestartCase{"AwayAtThePoll", kFirstStart, kRestarted,
                                  kWithoutA2, true, false, 2, 3},
                      RestartCase{"TheSameHouseAwayAtThePoll", kFirstStart,
                                  kRestarted, kListing, true, false, 1, 4},
                      RestartCase{"TheSameHouse", kFirstStart, kRestarted,
                                  kListing, false, false, 1, 4},
                      RestartCase{"NoRestart", kFirstStart, kFirstStart,
                                  kWithoutA2, false, false, 0, 4},
                      RestartCase{"AnOlderLampsrvNamesNoStart", "", "",
                                  kWithoutA2, false, false, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
