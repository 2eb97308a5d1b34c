#include "command_queue.h"

#include <algorithm>
#include <iterator>

namespace {

bool SameUnit(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
    char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

char UnitHouse(const QueuedCommand& command) {
  char house = command.unit.empty() ? command.house : command.unit[0];
  return (house >= 'a' && house <= 'z') ? static_cast<char>(house - 32) : house;
}

}  // namespace

CommandQueue::Pushed CommandQueue::Push(QueuedCommand command, int frame_room) {
  auto fits = [&](int old_frames, int new_frames) {
    return new_frames <= old_frames ||
           frames_ - old_frames + new_frames <= frame_room;
  };
  auto take_waiters = [](QueuedCommand& from, QueuedCommand* to) {
    for (auto& done : to->done) from.done.push_back(std::move(done));
    for (auto& waiting : to->waiting)
      from.waiting.push_back(std::move(waiting));
    to->done = std::move(from.done);
    to->waiting = std::move(from.waiting);
  };
  if (!command.unit.empty()) {
    // The unit's latest waiting target is replaced, unless a house command
    // of its house waits behind it: that command's dim steps may be meant
    // for this unit, addressed by the target before it, so both stay.
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (it->unit.empty() && UnitHouse(*it) == UnitHouse(command)) break;
      if (!it->unit.empty() && SameUnit(it->unit, command.unit)) {
        if (!fits(it->frames, command.frames)) return Pushed::kBusy;
        frames_ += command.frames - it->frames;
        take_waiters(*it, &command);
        *it = std::move(command);
        return Pushed::kQueued;
      }
    }
  }
  bool stepped =
      command.unit.empty() && (command.house_command == HouseCommand::kDim ||
                               command.house_command == HouseCommand::kBright);
  if (stepped && !waiting_.empty()) {
    QueuedCommand& last = waiting_.back();
    if (last.unit.empty() && UnitHouse(last) == UnitHouse(command) &&
        last.house_command == command.house_command) {
      int steps = std::min(last.steps + command.steps, dim_steps_);
      // A house step puts one frame on the air.
      if (!fits(last.frames, steps)) return Pushed::kBusy;
      frames_ += steps - last.frames;
      last.steps = steps;
      last.frames = steps;
      for (auto& done : command.done) last.done.push_back(std::move(done));
      for (auto& waiting : command.waiting) {
        last.waiting.push_back(std::move(waiting));
      }
      return Pushed::kQueued;
    }
  }
  if (waiting_.size() >= kMaxWaiting) return Pushed::kFull;
  if (!fits(0, command.frames)) return Pushed::kBusy;
  frames_ += command.frames;
  waiting_.push_back(std::move(command));
  return Pushed::kQueued;
}

std::optional<QueuedCommand> CommandQueue::Pop() {
  if (waiting_.empty()) return std::nullopt;
  QueuedCommand front = std::move(waiting_.front());
  waiting_.pop_front();
  frames_ -= front.frames;
  return front;
}

std::vector<std::function<void()>> CommandQueue::TellAll() {
  std::vector<std::function<void()>> told;
  for (QueuedCommand& command : waiting_) {
    command.told = true;
    for (auto& waiting : command.waiting) told.push_back(std::move(waiting));
    command.waiting.clear();
  }
  return told;
}

std::deque<QueuedCommand> CommandQueue::TakeAll() {
  std::deque<QueuedCommand> all;
  all.swap(waiting_);
  frames_ = 0;
  return all;
}
