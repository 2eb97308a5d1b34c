#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/translate.h"

// What a client is told once its command is done.
struct CommandOutcome {
  enum class Result {
    kSent,     // lampsrv replied to every request: the state is what was sent
    kNotSent,  // nothing went out (refused connect, lampsrv down, the
               // transmitter's port failed, a refusal): the assumed state is
               // unchanged
    kUnknown,  // not all of it is known to have gone out: lampsrv took a
               // request and did not answer it (no reply within the longest
               // wait, the connection closed, a wrong reply), or stopped
               // taking requests after answering some: each unit's state is
               // what lampsrv confirmed, unknown where a request may have
               // gone out, and `error` (its note) says what happened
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
  std::optional<UnitCode> unit;  // for a unit target, none for a house command
  UnitTarget target{UnitTarget::Kind::kOn};
  HouseCode house;  // for a house command
  HouseCommand house_command = HouseCommand::kDim;
  int steps = 0;
  // The requests it will make and the frames they put on the air, as booked
  // from the state the commands before it leave (see CommandQueue::Booking).
  Plan plan;
  int frames = 1;
  // Everyone waiting on it: a replaced target's waiters move to the target
  // that replaced it and hear the outcome of that one.
  std::vector<std::function<void(const CommandOutcome&)>> done;
  // Told once when lampsrv is slow to answer this command, or one before
  // it; each is cleared as it is told.
  std::vector<std::function<void()>> waiting;
  // Its `waiting` ran (lampsrv is slow to answer a command before it): its
  // units are pending until it is done.
  bool waiting_ran = false;
};

// The commands waiting for lampsrv, in arrival order, bounded by their
// number and by their time on the air.
//
// A new target for a unit replaces that unit's target still waiting, in its
// place, unless a house command of that house waits behind the old target
// (its dim steps may be meant for the unit the old target addresses): then
// both stay and the new one queues last. A house dim (or bright) joins a dim
// (bright) of the same house waiting last, their steps added up to at most
// the dim steps of a full sweep.
//
// What a command puts on the air depends on the state it runs from (level 1
// after an all-lights-on is an ON and 31 dim steps, from level 1 a lone ON),
// so every change to the queue books all of it again, in running order.
class CommandQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 64;
  // A frame takes about 1.23 s on the air through lampsrv's CM17A: 96 are
  // about two minutes (a radio of the hub's own takes its own time, about
  // 0.53 s: see Admission).
  static constexpr int kMaxFrames = 96;
  static constexpr double kSecondsPerFrame = 1.23;

  // Given the commands in the order they will run, sets each one's `plan`
  // and `frames` from the state the ones before it leave (as if lampsrv
  // answered every request). The commands are bare copies, without their
  // waiters. Without a booking each command keeps the `frames` it came with
  // (joined house steps: one frame a step).
  using Booking = std::function<void(const std::vector<QueuedCommand*>&)>;

  explicit CommandQueue(int dim_steps = 32, Booking booking = nullptr)
      : dim_steps_(dim_steps), booking_(std::move(booking)) {}

  enum class Pushed {
    kQueued,  // waiting, alone or joined with one already waiting
    kFull,    // kMaxWaiting are waiting already
    kBusy,    // its frames do not fit under `frame_room`
  };
  // Queues `command` unless that leaves more than `frame_room` frames
  // waiting (then nothing changes, and `refused_frames` gives the frames it
  // would have left). A change that adds no frames always fits.
  Pushed Push(QueuedCommand command, int frame_room = kMaxFrames);
  int refused_frames() const { return refused_frames_; }
  // Books every waiting command again, after the state they run from
  // changed other than they were booked for (a command failed).
  void Rebook();
  // Takes out the newest commands, newest first, until at most
  // `frame_room` frames wait (after a rebooking that grew them).
  std::vector<QueuedCommand> Shed(int frame_room);
  std::optional<QueuedCommand> Pop();
  std::size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }
  int frames() const { return frames_; }
  // Takes every waiting command out, oldest first (to fail them all).
  std::deque<QueuedCommand> TakeAll();
  // Each waiting command, oldest first (not to be pushed to meanwhile).
  const std::deque<QueuedCommand>& waiting() const { return waiting_; }
  // Marks every waiting command's `waiting` as run and hands those
  // callbacks over, to be run after this returns.
  std::vector<std::function<void()>> TellAll();

 private:
  struct Place {
    enum How { kLast, kReplace, kJoinLast } how = kLast;
    std::size_t index = 0;  // in waiting_, with kReplace and kJoinLast
  };
  Place PlaceOf(const QueuedCommand& command) const;
  std::vector<QueuedCommand> Foreseen(const QueuedCommand& command,
                                      const Place& place, int* frames) const;
  void Take(QueuedCommand command, const Place& place, int joined_steps);
  // `shapes` booked; gives their frames.
  int Book(std::vector<QueuedCommand>* shapes) const;

  int dim_steps_;
  Booking booking_;
  int frames_ = 0;
  int refused_frames_ = 0;
  std::deque<QueuedCommand> waiting_;
};
