#include "core/admission.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

int Admission::FramesOnTheAir() const {
  OnTheAir now = on_the_air_();
  if (now.plan == nullptr) return 0;
  int frames = 0;
  for (std::size_t i = now.next; i < now.plan->size(); ++i) {
    frames += (*now.plan)[i].frames;
  }
  return frames;
}

Submitted Admission::Admit(QueuedCommand command) {
  int on_the_air = FramesOnTheAir();
  switch (
      queue_.Push(std::move(command), CommandQueue::kMaxFrames - on_the_air)) {
    case CommandQueue::Pushed::kQueued:
      return {};
    case CommandQueue::Pushed::kFull:
      return {Refusal::kQueueFull,
              std::to_string(CommandQueue::kMaxWaiting) +
                  " commands are waiting for lampsrv already; try again "
                  "later",
              5};
    case CommandQueue::Pushed::kBusy:
      break;
  }
  return Busy(on_the_air + queue_.refused_frames() - CommandQueue::kMaxFrames);
}

// The wait is until `over` frames have gone out, each request whole, in
// the order they go (the one on the air first).
Submitted Admission::Busy(int over) const {
  int booked = FramesOnTheAir() + queue_.frames();
  int gone = 0;
  auto go = [&](const Plan& plan, std::size_t first) {
    for (std::size_t i = first; i < plan.size() && gone < over; ++i) {
      gone += plan[i].frames;
    }
  };
  OnTheAir now = on_the_air_();
  if (now.plan != nullptr) go(*now.plan, now.next);
  for (const QueuedCommand& queued : queue_.waiting()) go(queued.plan, 0);
  auto seconds = [this](int frames) {
    return static_cast<int>(std::ceil(frames * seconds_per_frame_));
  };
  int retry_after = seconds(std::max(1, gone));
  return {Refusal::kBusy,
          "the transmitter is booked for the next " +
              std::to_string(seconds(booked)) + " s; try again in " +
              std::to_string(retry_after) + " s",
          retry_after};
}
