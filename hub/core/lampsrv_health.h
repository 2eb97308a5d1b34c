#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/command_queue.h"
#include "base/event_loop.h"

// Whether lampsrv answers, and whether its transmitter's port opens: the
// hub's verdict from LOAD and STATUS, its log lines, and the timers that
// ask again (LOAD every retry_period while down, STATUS every
// status_period while the port fails).
class LampsrvHealth {
 public:
  struct Hooks {
    // Nothing waiting would go out: every queued command fails so.
    std::function<void(const CommandOutcome&)> fail_waiting;
    std::function<void(bool up)> lampsrv_changed;
    std::function<void()> status_changed;
    std::function<void()> want_load;    // the retry after a failure is due
    std::function<void()> want_status;  // the STATUS poll is due
  };
  struct Periods {
    std::chrono::milliseconds retry;
    std::chrono::milliseconds status;
  };

  LampsrvHealth(Timers& timers, std::string address, Periods periods,
                Hooks hooks);
  ~LampsrvHealth();
  LampsrvHealth(const LampsrvHealth&) = delete;
  LampsrvHealth& operator=(const LampsrvHealth&) = delete;

  // What a STATUS reply says of the transmitter: "" when its port opened
  // (an older lampsrv's echo "STATUS" counts so), the log's line when it
  // did not, nothing when the reply says neither.
  static std::optional<std::string> TransmitterVerdict(std::string text);
  // Why a service that answered STATUS is not lampsrv.
  static std::string NotLampsrv(const std::string& text);

  void GoUp();
  // Only a connection lampsrv does not take, or a LOAD it does not answer,
  // brings this about.
  void GoDown(const std::string& reason);
  // "" when the port opens again, else why it does not.
  void SetTransmitter(const std::string& error);

  bool up() const { return up_; }
  const std::string& transmitter() const { return transmitter_; }
  // "lampsrv at ... is not answering (why)", for the last reason or this.
  std::string NotAnswering() const { return NotAnswering(down_reason_); }
  std::string NotAnswering(const std::string& reason) const;

 private:
  Timers& timers_;
  std::string address_;
  Periods periods_;
  Hooks hooks_;
  bool up_ = false;
  bool down_logged_ = false;
  std::string down_reason_ = "no answer to LOAD yet";
  std::string transmitter_;  // "" or why its port does not open
  Timers::TimerId retry_ = 0;
  Timers::TimerId status_timer_ = 0;
};
