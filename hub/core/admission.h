#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/command_queue.h"
#include "core/hub_types.h"

// Whether a command fits: at most CommandQueue::kMaxWaiting waiting, and the
// transmitter booked at most CommandQueue::kMaxFrames frames ahead, counting
// what is still to go out of the command on the air. A command that does
// not fit is told when it would.
class Admission {
 public:
  // The plan of the command lampsrv works through, from its step in
  // flight; no plan while none is.
  struct OnTheAir {
    const Plan* plan = nullptr;
    std::size_t next = 0;
  };

  // A frame takes `seconds_per_frame` on the air: the CM17A's through
  // lampsrv, or a radio's own.
  Admission(CommandQueue& queue, std::function<OnTheAir()> on_the_air,
            double seconds_per_frame = CommandQueue::kSecondsPerFrame)
      : queue_(queue),
        on_the_air_(std::move(on_the_air)),
        seconds_per_frame_(seconds_per_frame) {}

  // Queues `command` when it fits (refusal kNone).
  Submitted Admit(QueuedCommand command);
  // The refusal of a command that would book `over` frames too many.
  Submitted Busy(int over) const;
  int FramesOnTheAir() const;

 private:
  CommandQueue& queue_;
  std::function<OnTheAir()> on_the_air_;
  double seconds_per_frame_;
};
