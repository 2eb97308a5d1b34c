#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "translate.h"

// What a client is told once its command is done.
struct CommandOutcome {
  bool sent = false;  // lampsrv replied to every request of it
  std::string error;  // why not, for the client ("lampsrv is not reachable")
};

// One waiting command: a unit target or a house command. Requests are made
// from it only when it is its turn, from the state assumed then.
struct QueuedCommand {
  std::string unit;  // "A1" for a unit target, empty for a house command
  UnitTarget target{UnitTarget::Kind::kOn};
  char house = 0;  // for a house command
  HouseCommand house_command = HouseCommand::kDim;
  int steps = 0;
  // Everyone waiting on it: a replaced target's waiters move to the target
  // that replaced it and hear the outcome of that one.
  std::vector<std::function<void(const CommandOutcome&)>> done;
};

// The commands waiting for lampsrv, in arrival order. A new target for a
// unit replaces that unit's target still waiting, in its place, unless a
// house command of that house waits behind the old target (its dim steps
// may be meant for the unit the old target addresses): then both stay and
// the new one queues last. Unit codes compare in either case.
class CommandQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 64;

  // False, and nothing queued, when kMaxWaiting are waiting already (a
  // replacement always fits).
  bool Push(QueuedCommand command);
  std::optional<QueuedCommand> Pop();
  std::size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }
  // Takes every waiting command out, oldest first (to fail them all).
  std::deque<QueuedCommand> TakeAll();

 private:
  std::deque<QueuedCommand> waiting_;
};
