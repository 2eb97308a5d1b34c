#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/subscription.h"

// The hub's clock and timers, without the descriptors: what the hub's core
// runs on, and what a test can run by hand.
class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  virtual ~Timers() = default;
  // Runs `fire` once after `delay`, or every `period` from now on.
  virtual TimerId After(std::chrono::milliseconds delay,
                        std::function<void()> fire) = 0;
  virtual TimerId Every(std::chrono::milliseconds period,
                        std::function<void()> fire) = 0;
  // Cancelling a fired, cancelled or unknown timer does nothing.
  virtual void Cancel(TimerId id) = 0;
  virtual Clock::time_point Now() const = 0;
};

// The hub's one event loop: file descriptors and timers, nothing else. Every
// socket (HTTP, MQTT, the link to lampsrv) and every timer (reconnects, the
// LOAD refresh, heartbeats) is registered here; no callback may block.
class EventLoop : public Timers {
 public:
  static constexpr unsigned kReadable = 1;
  static constexpr unsigned kWritable = 2;
  // Also passed to a watch callback: the peer hung up or the descriptor
  // failed (POLLHUP, POLLERR, POLLNVAL).
  static constexpr unsigned kFailed = 4;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `ready(revents)` whenever `fd` is ready for one of `events`.
  // Watching a watched fd again replaces its events and callback.
  void Watch(int fd, unsigned events, std::function<void(unsigned)> ready);
  // Changes the events of a watched fd (0 pauses it).
  void Modify(int fd, unsigned events);
  void Unwatch(int fd);

  TimerId After(std::chrono::milliseconds delay,
                std::function<void()> fire) override;
  TimerId Every(std::chrono::milliseconds period,
                std::function<void()> fire) override;
  void Cancel(TimerId id) override;

  // Runs `hook` before every wait, for libraries that say afresh each turn
  // what they wait for (libmicrohttpd's timeout, libmosquitto's want_write),
  // for as long as the returned subscription lives.
  Subscription BeforeWait(std::function<void()> hook);

  // Runs until Stop(): true. Returns at once if Stop() was called before.
  // False when poll itself fails (failure() says why): the loop cannot go
  // on, and whoever runs it should end.
  bool Run();
  const std::string& failure() const { return failure_; }
  void Stop();
  // Stop() on SIGINT and SIGTERM (a self-pipe; safe to call once).
  void StopOnSignals();

  Clock::time_point Now() const override { return Clock::now(); }

 private:
  struct Watched {
    unsigned events;
    std::function<void(unsigned)> ready;
  };
  struct Timer {
    std::function<void()> fire;
    std::chrono::milliseconds period;  // zero for a one-shot timer
  };
  void RunDueTimers();
  int MillisecondsToNextTimer() const;

  std::map<int, Watched> watched_;
  std::multimap<Clock::time_point, TimerId> due_;
  std::map<TimerId, Timer> timers_;
  Observers<> before_wait_;
  TimerId next_timer_ = 1;
  bool stopping_ = false;
  std::string failure_;
};
