#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "core/command_queue.h"

// Whether lampsrv answers, whether its transmitter's port opens, and which
// run of lampsrv it is: the hub's verdict from LOAD and STATUS, its log
// lines, and the timers that ask again (LOAD every retry_period while down;
// STATUS every poll period while up, every status_period while the port
// fails). lampsrv reads its house file only when it starts, and its STATUS
// names that start: a STATUS naming another start than the listing's asks
// for LOAD at once.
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
    std::chrono::milliseconds status;  // while the port fails
    std::chrono::milliseconds poll;    // while up, and the port opens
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
  // The start a STATUS reply names ("2026-05-01 12:00:00 UTC, pid 4711"),
  // "" for a lampsrv that names none.
  static std::string StartOf(const std::string& text);

  // lampsrv answered STATUS as it does (`text`); `after_load` when this is
  // the STATUS after a LOAD, whose listing is then this start's.
  void StatusAnswered(const std::string& text, bool after_load);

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
  // The start the last STATUS named; none before the first. A change asks
  // for LOAD, whose STATUS then names the listing's start.
  std::optional<std::string> start_;
  Timers::TimerId retry_ = 0;
  Timers::TimerId status_timer_ = 0;
  Timers::TimerId poll_ = 0;
};
