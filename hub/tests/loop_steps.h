#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/event_loop.h"
#include "fake_clock.h"

// A test's script: each step waits for its condition, checked every
// millisecond, then acts.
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

// The same on a fake clock: it moves a millisecond at a time, the steps
// checked after each, and the test fails when it is still short of the
// last step after `limit` of the clock's time. No real time passes, and
// the steps act between the clock's turns, never inside a timer.
inline void RunSteps(FakeClock& clock, std::vector<Step> steps,
                     std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  std::size_t next = 0;
  for (auto passed = 0ms; next < steps.size(); passed += 1ms) {
    ASSERT_LT(passed, limit) << "stuck before step " << next;
    clock.Advance(1ms);
    while (next < steps.size() && steps[next].until()) steps[next++].then();
  }
}
