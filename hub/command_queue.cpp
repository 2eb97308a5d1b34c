#include "command_queue.h"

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
  shape.told = command.told;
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

CommandQueue::Pushed CommandQueue::Push(QueuedCommand command, int frame_room) {
  // Where it goes: in the place of a waiting target of its unit, joined to
  // the house steps waiting last, or last.
  std::optional<std::size_t> replaced;
  if (command.unit) {
    // The unit's latest waiting target is replaced, unless a house command
    // of its house waits behind it: that command's dim steps may be meant
    // for this unit, addressed by the target before it, so both stay.
    for (std::size_t i = waiting_.size(); i-- > 0;) {
      const QueuedCommand& queued = waiting_[i];
      if (!queued.unit && HouseOf(queued) == HouseOf(command)) break;
      if (queued.unit == command.unit) {
        replaced = i;
        break;
      }
    }
  }
  bool stepped =
      !command.unit && (command.house_command == HouseCommand::kDim ||
                        command.house_command == HouseCommand::kBright);
  bool join = false;
  if (!replaced && stepped && !waiting_.empty()) {
    const QueuedCommand& last = waiting_.back();
    join = !last.unit && HouseOf(last) == HouseOf(command) &&
           last.house_command == command.house_command;
  }
  if (!replaced && !join && waiting_.size() >= kMaxWaiting) {
    return Pushed::kFull;
  }

  std::vector<QueuedCommand> shapes;
  for (const QueuedCommand& queued : waiting_) shapes.push_back(Shape(queued));
  int joined_steps = 0;
  if (replaced) {
    shapes[*replaced] = Shape(command);
  } else if (join) {
    joined_steps = std::min(waiting_.back().steps + command.steps, dim_steps_);
    // A house step puts one frame on the air.
    shapes.back().steps = joined_steps;
    shapes.back().frames = joined_steps;
  } else {
    shapes.push_back(Shape(command));
  }
  int frames = Book(&shapes);
  if (frames > frame_room && frames > frames_) {
    refused_frames_ = frames;
    return Pushed::kBusy;
  }

  if (replaced) {
    // Its waiters come first: they asked before.
    QueuedCommand& old = waiting_[*replaced];
    for (auto& done : command.done) old.done.push_back(std::move(done));
    for (auto& waiting : command.waiting)
      old.waiting.push_back(std::move(waiting));
    command.done = std::move(old.done);
    command.waiting = std::move(old.waiting);
    old = std::move(command);
  } else if (join) {
    QueuedCommand& last = waiting_.back();
    last.steps = joined_steps;
    for (auto& done : command.done) last.done.push_back(std::move(done));
    for (auto& waiting : command.waiting) {
      last.waiting.push_back(std::move(waiting));
    }
  } else {
    waiting_.push_back(std::move(command));
  }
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
