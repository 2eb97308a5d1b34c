#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "translate.h"

// What a client is told once its command is done.
struct CommandOutcome {
  enum class Result {
    kSent,     // lampsrv replied to every request: the state is what was sent
    kNotSent,  // nothing went out (refused connect, lampsrv down, the
               // transmitter's port failed, a refusal): the assumed state is
               // unchanged
    kUnknown,  // lampsrv took the request but no reply came within the
               // longest wait: it may have gone out; the unit's state is now
               // unknown
  };
  Result result = Result::kNotSent;
  bool sent = false;  // result == kSent
  std::string error;  // for the client, when not sent or unknown

  static CommandOutcome Sent() { return {Result::kSent, true, ""}; }
  static CommandOutcome NotSent(std::string why) {
    return {Result::kNotSent, false, std::move(why)};
  }
  static CommandOutcome Unknown(std::string why) {
    return {Result::kUnknown, false, std::move(why)};
  }
};

// One waiting command: a unit target or a house command. Requests are made
// from it only when it is its turn, from the state assumed then.
struct QueuedCommand {
  std::string unit;  // "A1" for a unit target, empty for a house command
  UnitTarget target{UnitTarget::Kind::kOn};
  char house = 0;  // for a house command
  HouseCommand house_command = HouseCommand::kDim;
  int steps = 0;
  // The frames it will put on the air, as planned when it was queued.
  int frames = 1;
  // Everyone waiting on it: a replaced target's waiters move to the target
  // that replaced it and hear the outcome of that one.
  std::vector<std::function<void(const CommandOutcome&)>> done;
  // Told once when lampsrv is slow to answer this command, or one before
  // it; each is cleared as it is told.
  std::vector<std::function<void()>> waiting;
  bool told = false;  // its `waiting` ran: its units are pending
};

// The commands waiting for lampsrv, in arrival order, bounded by their
// number and by their time on the air.
//
// A new target for a unit replaces that unit's target still waiting, in its
// place, unless a house command of that house waits behind the old target
// (its dim steps may be meant for the unit the old target addresses): then
// both stay and the new one queues last. A house dim (or bright) joins a dim
// (bright) of the same house waiting last, their steps added up to at most
// the dim steps of a full sweep. Unit codes compare in either case.
class CommandQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 64;
  // A frame takes about 1.23 s on the air: 96 are about two minutes.
  static constexpr int kMaxFrames = 96;
  static constexpr double kSecondsPerFrame = 1.23;

  explicit CommandQueue(int dim_steps = 32) : dim_steps_(dim_steps) {}

  enum class Pushed {
    kQueued,  // waiting, alone or joined with one already waiting
    kFull,    // kMaxWaiting are waiting already
    kBusy,    // its frames do not fit under `frame_room`
  };
  // Queues `command` unless that leaves more than `frame_room` frames
  // waiting (then nothing changes). A replacement or a join that adds no
  // frames always fits.
  Pushed Push(QueuedCommand command, int frame_room = kMaxFrames);
  std::optional<QueuedCommand> Pop();
  std::size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }
  int frames() const { return frames_; }
  // Takes every waiting command out, oldest first (to fail them all).
  std::deque<QueuedCommand> TakeAll();
  // Each waiting command, oldest first (not to be pushed to meanwhile).
  const std::deque<QueuedCommand>& waiting() const { return waiting_; }
  // Marks every waiting command told and hands over their `waiting`
  // callbacks, to be run after this returns.
  std::vector<std::function<void()>> TellAll();

 private:
  int dim_steps_;
  int frames_ = 0;
  std::deque<QueuedCommand> waiting_;
};
