#include "core/radio_sender.h"

#include <utility>

#include "core/rf_code.h"

RadioSender::RadioSender(Timers& timers, RadioChannel& radio)
    : timers_(timers), radio_(radio) {}

RadioSender::~RadioSender() { Stop(); }

std::chrono::microseconds RadioSender::FrameAirTime() {
  return AirTimeOf(RfCodeOf(0));
}

void RadioSender::Send(std::vector<uint16_t> words,
                       std::function<void(Result)> done) {
  words_ = std::move(words);
  next_ = 0;
  done_ = std::move(done);
  if (!radio_.unavailable().empty()) {
    Finish(Result::kNotTaken);
    return;
  }
  SendFrame();
}

// A radio gone offline between two frames of a step hears none of the
// next: its wait runs out as for a frame lost on the way.
void RadioSender::SendFrame() {
  std::vector<int> code = RfCodeOf(words_[next_]);
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(AirTimeOf(code)) +
      kAnswerWait;
  deadline_ = timers_.After(wait, [this] {
    deadline_ = 0;
    radio_.Forget();
    Finish(Result::kUnanswered);
  });
  radio_.Send(code, [this] { FrameSent(); });
}

void RadioSender::FrameSent() {
  timers_.Cancel(deadline_);
  deadline_ = 0;
  if (++next_ < words_.size()) {
    SendFrame();
  } else {
    Finish(Result::kSent);
  }
}

void RadioSender::Finish(Result result) {
  std::function<void(Result)> done = std::move(done_);
  done_ = nullptr;
  if (done) done(result);
}

void RadioSender::Stop() {
  timers_.Cancel(deadline_);
  deadline_ = 0;
  radio_.Forget();
  done_ = nullptr;
}
