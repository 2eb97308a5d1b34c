#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "base/event_loop.h"

// Time that passes only when the test says so: Advance() fires, in order,
// every timer that falls due, also those set by the timers it fires.
class FakeClock : public Timers {
 public:
  TimerId After(std::chrono::milliseconds delay,
                std::function<void()> fire) override {
    return Add(delay, std::chrono::milliseconds(0), std::move(fire));
  }
  TimerId Every(std::chrono::milliseconds period,
                std::function<void()> fire) override {
    return Add(period, period, std::move(fire));
  }
  void Cancel(TimerId id) override { timers_.erase(id); }
  Clock::time_point Now() const override { return now_; }

  void Advance(std::chrono::milliseconds by) {
    Clock::time_point until = now_ + by;
    while (!due_.empty() && due_.begin()->first <= until) {
      auto [when, id] = *due_.begin();
      due_.erase(due_.begin());
      auto timer = timers_.find(id);
      if (timer == timers_.end()) continue;
      now_ = when;
      std::function<void()> fire = timer->second.fire;
      if (timer->second.period.count() > 0) {
        due_.emplace(when + timer->second.period, id);
      } else {
        timers_.erase(timer);
      }
      fire();
    }
    now_ = until;
  }

 private:
  struct Timer {
    std::function<void()> fire;
    std::chrono::milliseconds period;
  };
  TimerId Add(std::chrono::milliseconds delay, std::chrono::milliseconds period,
              std::function<void()> fire) {
    TimerId id = next_++;
    timers_[id] = Timer{std::move(fire), period};
    due_.emplace(now_ + delay, id);
    return id;
  }

  Clock::time_point now_{};
  TimerId next_ = 1;
  std::multimap<Clock::time_point, TimerId> due_;
  std::map<TimerId, Timer> timers_;
};
