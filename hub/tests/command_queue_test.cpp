#include "core/command_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A unit target whose waiter writes `name` and the outcome into `heard`.
QueuedCommand Target(const std::string& unit, int level,
                     std::vector<std::string>* heard, const std::string& name) {
  QueuedCommand command;
  command.unit = ParseUnitCode(unit);
  command.target = {UnitTarget::Kind::kLevel, level};
  command.done.push_back([heard, name](const CommandOutcome& outcome) {
    heard->push_back(name + (outcome.sent ? ":sent" : ":" + outcome.error));
  });
  return command;
}

using Pushed = CommandQueue::Pushed;

QueuedCommand House(char house, HouseCommand what, int steps) {
  QueuedCommand command;
  command.house = *ParseHouseCode(std::string(1, house));
  command.house_command = what;
  command.steps = steps;
  bool stepped = what == HouseCommand::kDim || what == HouseCommand::kBright;
  command.frames = stepped ? steps : 1;
  return command;
}

// What is waiting, oldest first: "A1=20" for a unit target, "A:dim5",
// "A:bright5" or "A:other" for a house command.
std::vector<std::string> Waiting(CommandQueue* queue) {
  std::vector<std::string> waiting;
  for (const QueuedCommand& command : queue->TakeAll()) {
    if (command.unit) {
      waiting.push_back(command.unit->Text() + "=" +
                        std::to_string(command.target.level));
      continue;
    }
    std::string what = command.house_command == HouseCommand::kDim ? "dim"
                       : command.house_command == HouseCommand::kBright
                           ? "bright"
                           : "other";
    if (what != "other") what += std::to_string(command.steps);
    waiting.push_back(command.house.Text() + ":" + what);
  }
  return waiting;
}

TEST(CommandQueue, PopsInArrivalOrder) {
  CommandQueue queue;
  std::vector<std::string> heard;
  EXPECT_FALSE(queue.Pop().has_value());
  ASSERT_EQ(queue.Push(Target("A1", 1, &heard, "a")), Pushed::kQueued);
  ASSERT_EQ(queue.Push(House('B', HouseCommand::kDim, 3)), Pushed::kQueued);
  ASSERT_EQ(queue.Push(Target("C2", 2, &heard, "c")), Pushed::kQueued);
  EXPECT_EQ(queue.Pop()->unit, ParseUnitCode("A1"));
  EXPECT_EQ(queue.Pop()->house, *ParseHouseCode("B"));
  EXPECT_EQ(queue.Pop()->unit, ParseUnitCode("C2"));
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
            (std::vector<std::string>{"A1=11", "B:dim4", "A:dim5", "A1=13"}));
}

TEST(CommandQueue, RefusesBeyondItsLimitButAlwaysTakesAReplacement) {
  CommandQueue queue;
  std::vector<std::string> heard;
  for (std::size_t i = 0; i < CommandQueue::kMaxWaiting; ++i) {
    ASSERT_EQ(queue.Push(House('A' + i % 16, HouseCommand::kBright, 1)),
              Pushed::kQueued);
  }
  EXPECT_EQ(queue.Push(Target("C3", 4, &heard, "x")), Pushed::kFull);
  EXPECT_EQ(queue.Push(House('A', HouseCommand::kAllUnitsOff, 0)),
            Pushed::kFull);
  EXPECT_EQ(queue.size(), CommandQueue::kMaxWaiting);
  queue.Pop();
  ASSERT_EQ(queue.Push(Target("C3", 4, &heard, "x")), Pushed::kQueued);
  EXPECT_EQ(queue.Push(Target("C3", 9, &heard, "x")),
            Pushed::kQueued);  // replaces
  EXPECT_EQ(queue.size(), CommandQueue::kMaxWaiting);
  EXPECT_EQ(Waiting(&queue).back(), "C3=9");
  EXPECT_TRUE(queue.empty());
}

// The frames waiting stay under the bound, and house steps of one house
// and direction waiting last join, up to a full sweep.
TEST(CommandQueue, TimeOnTheAirIsBoundedAndHouseStepsJoin) {
  using H = HouseCommand;
  struct Push {
    QueuedCommand command;
    Pushed pushed;
    int room = CommandQueue::kMaxFrames;
  };
  auto target = [](const char* unit, int level, int frames) {
    QueuedCommand command;
    command.unit = ParseUnitCode(unit);
    command.target = {UnitTarget::Kind::kLevel, level};
    command.frames = frames;
    return command;
  };
  const Pushed kQueued = Pushed::kQueued, kBusy = Pushed::kBusy;
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::string> waiting;
    int frames;
  } cases[] = {
      {"a flood of full dims is one full dim",
       {{House('A', H::kDim, 32), kQueued},
        {House('A', H::kDim, 32), kQueued},
        {House('A', H::kDim, 32), kQueued}},
       {"A:dim32"},
       32},
      {"steps add up",
       {{House('A', H::kDim, 4), kQueued}, {House('A', H::kDim, 5), kQueued}},
       {"A:dim9"},
       9},
      {"other direction, other house, other command between: apart",
       {{House('A', H::kDim, 4), kQueued},
        {House('A', H::kBright, 5), kQueued},
        {House('B', H::kBright, 5), kQueued},
        {target("B1", 3, 2), kQueued},
        {House('B', H::kBright, 5), kQueued},
        {House('B', H::kAllLightsOn, 0), kQueued},
        {House('B', H::kAllLightsOn, 0), kQueued}},
       {"A:dim4", "A:bright5", "B:bright5", "B1=3", "B:bright5", "B:other",
        "B:other"},
       4 + 5 + 5 + 2 + 5 + 1 + 1},
      {"beyond the bound: refused, and nothing changes",
       {{House('A', H::kDim, 32), kQueued},
        {House('B', H::kDim, 32), kQueued},
        {House('C', H::kDim, 31), kQueued},
        {target("C3", 20, 2), kBusy},
        {House('D', H::kDim, 2), kBusy},
        {target("C3", 20, 1), kQueued},
        {House('A', H::kAllUnitsOff, 0), kBusy}},
       {"A:dim32", "B:dim32", "C:dim31", "C3=20"},
       96},
      {"a join that adds frames needs room; one that adds none fits",
       {{House('C', H::kDim, 30), kQueued, 31},
        {House('C', H::kDim, 2), kBusy, 31},
        {House('C', H::kDim, 1), kQueued, 31},
        {House('C', H::kDim, 1), kBusy, 31},
        {House('C', H::kDim, 5), kQueued, 32},
        {House('C', H::kDim, 32), kQueued, 0}},
       {"C:dim32"},
       32},
      {"a replacement that adds frames needs room",
       {{target("A1", 5, 1), kQueued, 2},
        {target("A1", 6, 3), kBusy, 2},
        {target("A1", 7, 2), kQueued, 2},
        {target("A1", 8, 1), kQueued, 0}},
       {"A1=8"},
       1},
      {"the room left by the command on the air",
       {{target("A1", 5, 2), kBusy, 1}, {target("A1", 5, 1), kQueued, 1}},
       {"A1=5"},
       1},
  };
  for (Case& c : cases) {
    CommandQueue queue(32);
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      Push& push = c.pushes[i];
      EXPECT_EQ(queue.Push(std::move(push.command), push.room), push.pushed)
          << c.name << ", push " << i;
    }
    EXPECT_EQ(queue.frames(), c.frames) << c.name;
    EXPECT_EQ(Waiting(&queue), c.waiting) << c.name;
    EXPECT_EQ(queue.frames(), 0) << c.name;
  }
}

// With a booking, each command's frames come from the commands before it:
// here a unit target is 1 frame right after an all-units-off of its house,
// 10 anywhere else (say, an ON and 9 dim steps), and the booking decides
// what fits; a refused push changes nothing, and after the state changed
// the queue is booked again and sheds its newest commands that no longer
// fit.
TEST(CommandQueue, ABookingCountsEachCommandWhereItRuns) {
  int cheap_after_off = 1;
  auto booking = [&](const std::vector<QueuedCommand*>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      QueuedCommand& command = *order[i];
      if (!command.unit) {
        command.frames = 1;
        continue;
      }
      bool after_off =
          i > 0 && !order[i - 1]->unit &&
          order[i - 1]->house_command == HouseCommand::kAllUnitsOff;
      command.frames = after_off ? cheap_after_off : 10;
    }
  };
  CommandQueue queue(32, booking);
  std::vector<std::string> heard;
  ASSERT_EQ(queue.Push(House('A', HouseCommand::kAllUnitsOff, 0), 12),
            Pushed::kQueued);
  ASSERT_EQ(queue.Push(Target("A1", 5, &heard, "a1"), 12), Pushed::kQueued);
  EXPECT_EQ(queue.frames(), 2);
  ASSERT_EQ(queue.Push(Target("B1", 5, &heard, "b1"), 12), Pushed::kQueued);
  EXPECT_EQ(queue.frames(), 12);
  // 10 more frames: refused, and the queue is as it was.
  EXPECT_EQ(queue.Push(Target("C1", 5, &heard, "c1"), 12), Pushed::kBusy);
  EXPECT_EQ(queue.refused_frames(), 22);
  EXPECT_EQ(queue.frames(), 12);
  EXPECT_EQ(queue.size(), 3u);
  // A replacement of A1 keeps its place, right after the off: 1 frame.
  EXPECT_EQ(queue.Push(Target("A1", 7, &heard, "a1 again"), 12),
            Pushed::kQueued);
  EXPECT_EQ(queue.frames(), 12);
  // The off went otherwise than booked: A1 is 10 frames now, and B1, the
  // newest, no longer fits.
  cheap_after_off = 10;
  queue.Rebook();
  EXPECT_EQ(queue.frames(), 21);
  std::vector<QueuedCommand> shed = queue.Shed(12);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0].unit, ParseUnitCode("B1"));
  EXPECT_EQ(queue.frames(), 11);
  EXPECT_EQ(Waiting(&queue), (std::vector<std::string>{"A:other", "A1=7"}));
}

// Everyone who asked for steps that joined hears the one outcome.
TEST(CommandQueue, JoinedStepsTellEveryWaiter) {
  CommandQueue queue;
  std::vector<std::string> heard;
  for (const char* name : {"first", "second"}) {
    QueuedCommand command = House('A', HouseCommand::kBright, 3);
    command.done.push_back([&heard, name](const CommandOutcome& outcome) {
      heard.push_back(std::string(name) + (outcome.sent ? ":sent" : ":not"));
    });
    command.waiting.push_back(
        [&heard, name] { heard.push_back(std::string(name) + ":waiting"); });
    queue.Push(std::move(command));
  }
  std::optional<QueuedCommand> head = queue.Pop();
  ASSERT_TRUE(head);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(head->steps, 6);
  for (auto& waiting : head->waiting) waiting();
  for (auto& done : head->done) done(CommandOutcome::Sent());
  EXPECT_EQ(heard, (std::vector<std::string>{"first:waiting", "second:waiting",
                                             "first:sent", "second:sent"}));
}

}  // namespace
