#include "command_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A unit target whose waiter writes `name` and the outcome into `heard`.
QueuedCommand Target(const std::string& unit, int level,
                     std::vector<std::string>* heard, const std::string& name) {
  QueuedCommand command;
  command.unit = unit;
  command.target = {UnitTarget::Kind::kLevel, level};
  command.done.push_back([heard, name](const CommandOutcome& outcome) {
    heard->push_back(name + (outcome.sent ? ":sent" : ":" + outcome.error));
  });
  return command;
}

QueuedCommand House(char house, HouseCommand what, int steps) {
  QueuedCommand command;
  command.house = house;
  command.house_command = what;
  command.steps = steps;
  return command;
}

// What is waiting, oldest first: "A1=20" for a unit target, "A:dim5" for a
// house command.
std::vector<std::string> Waiting(CommandQueue* queue) {
  std::vector<std::string> waiting;
  for (const QueuedCommand& command : queue->TakeAll()) {
    waiting.push_back(command.unit.empty()
                          ? std::string(1, command.house) + ":" +
                                std::to_string(command.steps)
                          : command.unit + "=" +
                                std::to_string(command.target.level));
  }
  return waiting;
}

TEST(CommandQueue, PopsInArrivalOrder) {
  CommandQueue queue;
  std::vector<std::string> heard;
  EXPECT_FALSE(queue.Pop().has_value());
  ASSERT_TRUE(queue.Push(Target("A1", 1, &heard, "a")));
  ASSERT_TRUE(queue.Push(House('B', HouseCommand::kDim, 3)));
  ASSERT_TRUE(queue.Push(Target("C2", 2, &heard, "c")));
  EXPECT_EQ(queue.Pop()->unit, "A1");
  EXPECT_EQ(queue.Pop()->house, 'B');
  EXPECT_EQ(queue.Pop()->unit, "C2");
  EXPECT_TRUE(queue.empty());
}

// A newer target takes the older one's place, and the older one's waiters
// hear the newer one's outcome.
TEST(CommandQueue, NewTargetReplacesTheWaitingOneInItsPlace) {
  CommandQueue queue;
  std::vector<std::string> heard;
  queue.Push(Target("A1", 10, &heard, "first"));
  queue.Push(Target("B2", 5, &heard, "other"));
  queue.Push(Target("a1", 20, &heard, "second"));
  queue.Push(Target("A1", 30, &heard, "third"));
  ASSERT_EQ(queue.size(), 2u);
  std::optional<QueuedCommand> head = queue.Pop();
  EXPECT_EQ(head->target.level, 30);
  ASSERT_EQ(head->done.size(), 3u);
  for (auto& done : head->done) done(CommandOutcome::Sent());
  EXPECT_EQ(heard, (std::vector<std::string>{"first:sent", "second:sent",
                                             "third:sent"}));
  // Once popped it is no longer waiting: a new target queues behind.
  queue.Push(Target("A1", 1, &heard, "later"));
  EXPECT_EQ(Waiting(&queue), (std::vector<std::string>{"B2=5", "A1=1"}));
}

// The dim steps of a house command act on the unit addressed last, so a
// target before one of its house keeps its place and the new one waits
// behind; house commands of other houses do not matter.
TEST(CommandQueue, TargetBeforeAHouseCommandOfItsHouseStays) {
  CommandQueue queue;
  std::vector<std::string> heard;
  queue.Push(Target("A1", 10, &heard, "x"));
  queue.Push(House('B', HouseCommand::kDim, 4));
  queue.Push(Target("A1", 11, &heard, "x"));
  queue.Push(House('A', HouseCommand::kDim, 5));
  queue.Push(Target("A1", 12, &heard, "x"));
  queue.Push(Target("A1", 13, &heard, "x"));
  EXPECT_EQ(Waiting(&queue),
            (std::vector<std::string>{"A1=11", "B:4", "A:5", "A1=13"}));
}

TEST(CommandQueue, RefusesBeyondItsLimitButAlwaysTakesAReplacement) {
  CommandQueue queue;
  std::vector<std::string> heard;
  for (std::size_t i = 0; i < CommandQueue::kMaxWaiting; ++i) {
    ASSERT_TRUE(queue.Push(House('A' + i % 16, HouseCommand::kBright, 1)));
  }
  EXPECT_FALSE(queue.Push(Target("C3", 4, &heard, "x")));
  EXPECT_FALSE(queue.Push(House('A', HouseCommand::kAllUnitsOff, 0)));
  EXPECT_EQ(queue.size(), CommandQueue::kMaxWaiting);
  queue.Pop();
  ASSERT_TRUE(queue.Push(Target("C3", 4, &heard, "x")));
  EXPECT_TRUE(queue.Push(Target("C3", 9, &heard, "x")));  // replaces
  EXPECT_EQ(queue.size(), CommandQueue::kMaxWaiting);
  EXPECT_EQ(Waiting(&queue).back(), "C3=9");
  EXPECT_TRUE(queue.empty());
}

}  // namespace
