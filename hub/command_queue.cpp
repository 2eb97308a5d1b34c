#include "command_queue.h"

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

bool CommandQueue::Push(QueuedCommand command) {
  if (!command.unit.empty()) {
    // The unit's latest waiting target is replaced, unless a house command
    // of its house waits behind it: that command's dim steps may be meant
    // for this unit, addressed by the target before it, so both stay.
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (it->unit.empty() && UnitHouse(*it) == UnitHouse(command)) break;
      if (!it->unit.empty() && SameUnit(it->unit, command.unit)) {
        std::vector<std::function<void(const CommandOutcome&)>> done =
            std::move(it->done);
        for (auto& waiter : command.done) done.push_back(std::move(waiter));
        command.done = std::move(done);
        *it = std::move(command);
        return true;
      }
    }
  }
  if (waiting_.size() >= kMaxWaiting) return false;
  waiting_.push_back(std::move(command));
  return true;
}

std::optional<QueuedCommand> CommandQueue::Pop() {
  if (waiting_.empty()) return std::nullopt;
  QueuedCommand front = std::move(waiting_.front());
  waiting_.pop_front();
  return front;
}

std::deque<QueuedCommand> CommandQueue::TakeAll() {
  std::deque<QueuedCommand> all;
  all.swap(waiting_);
  return all;
}
