// The hub's core with a radio of its own on a fake clock: the stand-in
// for lampsrv gives the listing, a fake radio takes the frames and answers
// as the test says, and no real time passes.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codes.h"
#include "core/radio_channel.h"
#include "core/rf_code.h"
#include "hub_fixture.h"

using namespace std::chrono_literals;
using Result = CommandOutcome::Result;

namespace {

const char kListing[] = "--PAGE--\nLiving room\nA1\nFloor lamp\nA2\nTV\n";
const char kRadio[] = "the radio x10radio";

// Takes each frame's code; answers when told.
class FakeRadio : public RadioChannel {
 public:
  void Send(const std::vector<int>& code, std::function<void()> sent) override {
    codes.push_back(code);
    sent_ = std::move(sent);
  }
  void Forget() override { sent_ = nullptr; }
  std::string unavailable() const override { return unavailable_; }
  std::string name() const override { return kRadio; }
  void OnAvailabilityChanged(std::function<void()> changed) override {
    changed_ = std::move(changed);
  }

  // The radio says it sent the last frame; false when none was awaited.
  bool Answer() {
    if (!sent_) return false;
    std::exchange(sent_, nullptr)();
    return true;
  }
  void SetUnavailable(std::string why) {
    unavailable_ = std::move(why);
    if (changed_) changed_();
  }

  std::vector<std::vector<int>> codes;

 private:
  std::function<void()> sent_;
  std::function<void()> changed_;
  std::string unavailable_;
};

class HubRadioTest : public HubOnAClock {
 protected:
  void SetUp() override {
    HubOnAClock::SetUp();
    lampsrv_.listing = kListing;
    // lampsrv's own port does not open: with the radio, that stops nothing.
    lampsrv_.status = "FAIL lampsrv: cannot open COM port 0: no such port\n";
    link_ = std::make_unique<FakeLampsrvChannel>(lampsrv_, clock_);
    hub_ = std::make_unique<Hub>(clock_, *link_,
                                 std::make_unique<InlineWrites>(clock_),
                                 settings_, &radio_);
    hub_->Start();
    clock_.Advance(10ms);
    lampsrv_.requests.clear();
  }
  Hub::Submitted Submit(UnitCode code, UnitTarget target) {
    return hub_->SubmitUnit(
        code, target, [this](const CommandOutcome& done) { outcome_ = done; });
  }
  // Answers every frame as it comes, `frames` of them.
  void AnswerFrames(int frames) {
    for (int i = 0; i < frames; ++i) {
      clock_.Advance(1ms);
      ASSERT_TRUE(radio_.Answer()) << "frame " << i;
    }
    clock_.Advance(1ms);
  }

  // Outlives the hub: TearDown ends the hub before the fixture goes.
  FakeRadio radio_;
  std::optional<CommandOutcome> outcome_;
};

TEST_F(HubRadioTest, FramesGoThroughTheRadioAndLampsrvOnlyGivesThePages) {
  ASSERT_TRUE(hub_->Available()) << hub_->transmitter_error();
  EXPECT_TRUE(hub_->Status().radio);
  Hub::Submitted submitted = Submit(Code("A1"), {UnitTarget::Kind::kLevel, 30});
  ASSERT_EQ(submitted.refusal, Hub::Refusal::kNone) << submitted.message;
  AnswerFrames(3);  // A1ON, then two dims
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->result, Result::kSent) << outcome_->error;
  EXPECT_EQ(radio_.codes,
            (std::vector<std::vector<int>>{RfCodeOf(0x6000), RfCodeOf(0x6098),
                                           RfCodeOf(0x6098)}));
  EXPECT_EQ(hub_->StateOf(Code("A1")), (UnitState{true, 30}));
  // No request of the command's, and no STATUS after it, goes to lampsrv.
  EXPECT_EQ(lampsrv_.requests, std::vector<std::string>{});
}

TEST_F(HubRadioTest,
       AFrameNotSaidToBeSentEndsUnknownFiveSecondsPastItsAirTime) {
  ASSERT_EQ(Submit(Code("A2"), {UnitTarget::Kind::kOn}).refusal,
            Hub::Refusal::kNone);
  auto air = std::chrono::duration_cast<std::chrono::milliseconds>(
      AirTimeOf(RfCodeOf(0x6010)));
  clock_.Advance(air + 5s - 1ms);
  EXPECT_FALSE(outcome_);
  clock_.Advance(2ms);
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->result, Result::kUnknown);
  std::string note = std::string(kRadio) +
                     " did not say it sent A2ON within 5 s: it may have "
                     "gone out, so the state is not known";
  EXPECT_EQ(outcome_->error, note);
  EXPECT_EQ(hub_->NoteOf(Code("A2")), note);
  EXPECT_EQ(hub_->StateOf(Code("A2")).on, std::nullopt);
  // Its answer, late, changes nothing.
  EXPECT_FALSE(radio_.Answer());
}

TEST_F(HubRadioTest, ARadioGoneBetweenStepsLeavesWhatWentOut) {
  ASSERT_EQ(Submit(Code("A1"), {UnitTarget::Kind::kLevel, 30}).refusal,
            Hub::Refusal::kNone);
  clock_.Advance(1ms);
  radio_.SetUnavailable("the radio x10radio is offline");
  ASSERT_TRUE(radio_.Answer());  // A1ON, the last it sends
  clock_.Advance(1ms);
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->result, Result::kUnknown);
  EXPECT_EQ(outcome_->error,
            "only A1ON went out; the radio x10radio is offline");
  EXPECT_EQ(radio_.codes.size(), 1u);
  EXPECT_EQ(hub_->StateOf(Code("A1")), (UnitState{true, 32}));
  // Refused at once while it is away, and taken again once it is back.
  Hub::Submitted refused = Submit(Code("A2"), {UnitTarget::Kind::kOn});
  EXPECT_EQ(refused.refusal, Hub::Refusal::kTransmitterFailing);
  EXPECT_EQ(refused.message, "not sent: the radio x10radio is offline");
  EXPECT_FALSE(hub_->Available());
  radio_.SetUnavailable("");
  EXPECT_TRUE(hub_->Available());
  outcome_.reset();
  ASSERT_EQ(Submit(Code("A2"), {UnitTarget::Kind::kOn}).refusal,
            Hub::Refusal::kNone);
  AnswerFrames(1);
  ASSERT_TRUE(outcome_);
  EXPECT_TRUE(outcome_->sent);
}

TEST_F(HubRadioTest, CommandsWaitingFailWhenTheRadioGoes) {
  ASSERT_EQ(Submit(Code("A1"), {UnitTarget::Kind::kOn}).refusal,
            Hub::Refusal::kNone);
  std::optional<CommandOutcome> waiting;
  hub_->SubmitUnit(Code("A2"), {UnitTarget::Kind::kOn},
                   [&](const CommandOutcome& done) { waiting = done; });
  clock_.Advance(1ms);
  radio_.SetUnavailable("the radio x10radio is offline");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->result, Result::kNotSent);
  EXPECT_EQ(waiting->error, "not sent: the radio x10radio is offline");
  EXPECT_FALSE(outcome_);  // the one on the air waits for its answer
  EXPECT_TRUE(radio_.Answer());
  clock_.Advance(1ms);
  ASSERT_TRUE(outcome_);
  EXPECT_TRUE(outcome_->sent);
}

TEST_F(HubRadioTest, AStopWithAFrameOnTheAirLeavesItUnknown) {
  ASSERT_EQ(Submit(Code("A1"), {UnitTarget::Kind::kOn}).refusal,
            Hub::Refusal::kNone);
  clock_.Advance(1ms);
  hub_->Stop();
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(outcome_->result, Result::kUnknown);
  EXPECT_EQ(outcome_->error,
            "lampsrv-hub stopped before the radio x10radio answered A1ON: it "
            "may have gone out, so the state is not known");
  EXPECT_FALSE(radio_.Answer());
}

}  // namespace
