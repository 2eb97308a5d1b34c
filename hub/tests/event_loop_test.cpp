#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> fired;
  loop.After(30ms, [&] { fired.push_back(3); });
  EventLoop::TimerId cancelled = loop.After(20ms, [&] { fired.push_back(2); });
  loop.After(10ms, [&] { fired.push_back(1); });
  loop.After(40ms, [&] { loop.Stop(); });
  loop.Cancel(cancelled);
  loop.Run();
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(EventLoop, RepeatingTimerRunsUntilItCancelsItself) {
  EventLoop loop;
  int count = 0;
  EventLoop::TimerId id = 0;
  id = loop.Every(1ms, [&] {
    if (++count == 3) {
      loop.Cancel(id);
      loop.After(5ms, [&] { loop.Stop(); });
    }
  });
  loop.Run();
  EXPECT_EQ(count, 3);
}

// A hook runs before each wait while its subscription lives; one ended
// from a timer is not run again, and one outliving the loop ends quietly.
TEST(EventLoop, BeforeWaitHooksRunUntilTheirSubscriptionEnds) {
  Subscription outliving;
  {
    EventLoop loop;
    int turns = 0;
    Subscription counting = loop.BeforeWait([&] { ++turns; });
    outliving = loop.BeforeWait([] {});
    int seen_at_end = -1;
    loop.After(5ms, [&] {
      counting.reset();
      seen_at_end = turns;
    });
    loop.After(20ms, [&] { loop.Stop(); });
    EventLoop::TimerId ticking = loop.Every(1ms, [] {});
    loop.Run();
    loop.Cancel(ticking);
    EXPECT_GT(seen_at_end, 1);
    EXPECT_EQ(turns, seen_at_end);
  }
  outliving.reset();
}

TEST(EventLoop, ReadableDescriptorCallsItsWatcher) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  unsigned seen = 0;
  loop.Watch(fds[0], EventLoop::kReadable, [&](unsigned revents) {
    seen = revents;
    loop.Unwatch(fds[0]);
    loop.Stop();
  });
  loop.After(1ms, [&] { ASSERT_EQ(write(fds[1], "x", 1), 1); });
  loop.After(5s, [&] { loop.Stop(); });  // the watcher never ran
  loop.Run();
  EXPECT_TRUE(seen & EventLoop::kReadable);
  close(fds[0]);
  close(fds[1]);
}

// poll fails (here: more descriptors than the process may have open): the
// loop ends and says why, instead of ending as if stopped.
TEST(EventLoop, AFailedPollEndsRunAndSaysWhy) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int fd : fds) loop.Watch(fd, EventLoop::kReadable, [](unsigned) {});
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  loop.After(1s, [&] { loop.Stop(); });
  bool stopped = loop.Run();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(loop.failure(), "poll: Invalid argument");
  close(fds[0]);
  close(fds[1]);
  EventLoop other;
  other.After(1ms, [&] { other.Stop(); });
  EXPECT_TRUE(other.Run());
}
