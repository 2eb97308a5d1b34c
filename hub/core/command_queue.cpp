#include "core/command_queue.h"

#include <algorithm>
#include <iterator>

namespace {

HouseCode HouseOf(const QueuedCommand& command) {
  return command.unit ? command.unit->House() : command.house;
}

// The command without its waiters, for booking.
QueuedCommand Shape(const QueuedCommand& command) {
  QueuedCommand shape;
  shape.unit = command.unit;
  shape.target = command.target;
  shape.house = command.house;
  shape.house_command = command.house_command;
  shape.steps = command.steps;
  shape.frames = command.frames;
  shape.waiting_ran = command.waiting_ran;
  return shape;
}

}  // namespace

int CommandQueue::Book(std::vector<QueuedCommand>* shapes) const {
  if (booking_) {
    std::vector<QueuedCommand*> order;
    for (QueuedCommand& shape : *shapes) order.push_back(&shape);
    booking_(order);
  }
  int frames = 0;
  for (const QueuedCommand& shape : *shapes) frames += shape.frames;
  return frames;
}

// Where a command goes: in the place of a waiting target of its unit,
// joined to the house steps waiting last, or last.
CommandQueue::Place CommandQueue::PlaceOf(const QueuedCommand& command) const {
  if (command.unit) {
    // The unit's latest waiting target is replaced, unless a house command
    // of its house waits behind it: that command's dim steps may be meant
    // for this unit, addressed by the target before it, so both stay.
    for (std::size_t i = waiting_.size(); i-- > 0;) {
      const QueuedCommand& queued = waiting_[i];
      if (!queued.unit && HouseOf(queued) == HouseOf(command)) break;
      if (queued.unit == command.unit) return Place{Place::kReplace, i};
    }
    return Place{};
  }
  bool stepped = command.house_command == HouseCommand::kDim ||
                 command.house_command == HouseCommand::kBright;
  if (stepped && !waiting_.empty()) {
    const QueuedCommand& last = waiting_.back();
    if (!last.unit && HouseOf(last) == HouseOf(command) &&
        last.house_command == command.house_command) {
      return Place{Place::kJoinLast, waiting_.size() - 1};
    }
  }
  return Place{};
}

// The waiting commands as they would be with `command` in `place`, booked.
std::vector<QueuedCommand> CommandQueue::Foreseen(const QueuedCommand& command,
                                                  const Place& place,
                                                  int* frames) const {
  std::vector<QueuedCommand> shapes;
  for (const QueuedCommand& queued : waiting_) shapes.push_back(Shape(queued));
  if (place.how == Place::kReplace) {
    shapes[place.index] = Shape(command);
  } else if (place.how == Place::kJoinLast) {
    // A house step puts one frame on the air.
    shapes.back().steps =
        std::min(waiting_.back().steps + command.steps, dim_steps_);
    shapes.back().frames = shapes.back().steps;
  } else {
    shapes.push_back(Shape(command));
  }
  *frames = Book(&shapes);
  return shapes;
}

void CommandQueue::Take(QueuedCommand command, const Place& place,
                        int joined_steps) {
  if (place.how == Place::kReplace) {
    // Its waiters come first: they asked before.
    QueuedCommand& old = waiting_[place.index];
    for (auto& done : command.done) old.done.push_back(std::move(done));
    for (auto& waiting : command.waiting) {
      old.waiting.push_back(std::move(waiting));
    }
    command.done = std::move(old.done);
    command.waiting = std::move(old.waiting);
    old = std::move(command);
  } else if (place.how == Place::kJoinLast) {
    QueuedCommand& last = waiting_.back();
    last.steps = joined_steps;
    for (auto& done : command.done) last.done.push_back(std::move(done));
    for (auto& waiting : command.waiting) {
      last.waiting.push_back(std::move(waiting));
    }
  } else {
    waiting_.push_back(std::move(command));
  }
}

CommandQueue::Pushed CommandQueue::Push(QueuedCommand command, int frame_room) {
  Place place = PlaceOf(command);
  if (place.how == Place::kLast && waiting_.size() >= kMaxWaiting) {
    return Pushed::kFull;
  }
  int frames = 0;
  std::vector<QueuedCommand> shapes = Foreseen(command, place, &frames);
  if (frames > frame_room && frames > frames_) {
    refused_frames_ = frames;
    return Pushed::kBusy;
  }
  int joined_steps =
      place.how == Place::kJoinLast ? shapes[place.index].steps : 0;
  Take(std::move(command), place, joined_steps);
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    waiting_[i].plan = std::move(shapes[i].plan);
    waiting_[i].frames = shapes[i].frames;
  }
  frames_ = frames;
  return Pushed::kQueued;
}

void CommandQueue::Rebook() {
  std::vector<QueuedCommand> shapes;
  for (const QueuedCommand& queued : waiting_) shapes.push_back(Shape(queued));
  frames_ = Book(&shapes);
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    waiting_[i].plan = std::move(shapes[i].plan);
    waiting_[i].frames = shapes[i].frames;
  }
}

std::vector<QueuedCommand> CommandQueue::Shed(int frame_room) {
  // A command's booking depends only on those before it: the rest stand.
  std::vector<QueuedCommand> shed;
  while (frames_ > frame_room && !waiting_.empty()) {
    frames_ -= waiting_.back().frames;
    shed.push_back(std::move(waiting_.back()));
    waiting_.pop_back();
  }
  return shed;
}

std::optional<QueuedCommand> CommandQueue::Pop() {
  if (waiting_.empty()) return std::nullopt;
  QueuedCommand front = std::move(waiting_.front());
  waiting_.pop_front();
  frames_ -= front.frames;
  return front;
}

std::vector<std::function<void()>> CommandQueue::TellAll() {
  std::vector<std::function<void()>> to_run;
  for (QueuedCommand& command : waiting_) {
    command.waiting_ran = true;
    for (auto& waiting : command.waiting) to_run.push_back(std::move(waiting));
    command.waiting.clear();
  }
  return to_run;
}

std::deque<QueuedCommand> CommandQueue::TakeAll() {
  std::deque<QueuedCommand> all;
  all.swap(waiting_);
  frames_ = 0;
  return all;
}
