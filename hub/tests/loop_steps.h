#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "event_loop.h"

// A test's script for a real event loop: each step waits for its condition,
// checked every millisecond, then acts.
struct Step {
  std::function<bool()> until;
  std::function<void()> then = [] {};
};

// Runs `loop` through `steps` (once: a stopped loop stays stopped), failing
// the test when it is still short of the last step after `limit`.
inline void RunSteps(EventLoop& loop, std::vector<Step> steps,
                     std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  std::size_t next = 0;
  EventLoop::TimerId stepping = loop.Every(1ms, [&] {
    while (next < steps.size() && steps[next].until()) steps[next++].then();
    if (next == steps.size()) loop.Stop();
  });
  bool timed_out = false;
  EventLoop::TimerId limiting = loop.After(limit, [&] {
    timed_out = true;
    loop.Stop();
  });
  loop.Run();
  loop.Cancel(stepping);
  loop.Cancel(limiting);
  ASSERT_FALSE(timed_out) << "stuck before step " << next;
}
