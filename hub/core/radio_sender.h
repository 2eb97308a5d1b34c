#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/event_loop.h"
#include "core/radio_channel.h"

// A plan step's frames through the radio, one message at a time: each one
// once the radio said it sent the one before, and each waited for until
// kAnswerWait past its own air time.
class RadioSender {
 public:
  static constexpr std::chrono::seconds kAnswerWait{5};

  enum class Result {
    kSent,        // the radio said it sent every frame
    kNotTaken,    // it was unavailable: nothing went out
    kUnanswered,  // a frame was not said to be sent in time: it may have
  };

  RadioSender(Timers& timers, RadioChannel& radio);
  ~RadioSender();
  RadioSender(const RadioSender&) = delete;
  RadioSender& operator=(const RadioSender&) = delete;

  // Sends the frames of `words` in order; `done` runs once, from the loop
  // (kNotTaken within the call).
  void Send(std::vector<uint16_t> words, std::function<void(Result)> done);
  // Nothing more is sent or heard of the frames on their way.
  void Stop();

  const RadioChannel& radio() const { return radio_; }
  // The air time of one frame: every frame is as long (each byte and its
  // complement hold eight ones and eight zeros together).
  static std::chrono::microseconds FrameAirTime();

 private:
  void SendFrame();
  void FrameSent();
  void Finish(Result result);

  Timers& timers_;
  RadioChannel& radio_;
  std::vector<uint16_t> words_;
  std::size_t next_ = 0;
  std::function<void(Result)> done_;
  Timers::TimerId deadline_ = 0;
};
