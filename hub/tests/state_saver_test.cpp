// The saver against a disk the test holds still or makes fail: the loop
// runs on while a write is stuck, the latest snapshot is what gets written,
// failures come back on the loop's thread and are tried again later, and
// Flush waits for the disk. Then the same rules on a fake clock, written
// in-line, where their times can be held to the millisecond.

#include "core/state_saver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "loop_steps.h"

using namespace std::chrono_literals;

namespace {

// Real files, written by WriteFileAtomically, but each write can be held
// (it then waits, as an fsync on a slow card does) or made to fail.
class TestDisk {
 public:
  struct Write {
    std::string path;
    std::string bytes;
    EventLoop::Clock::time_point started;
  };

  StateSaver::Writer Writer() {
    return [this](const std::string& path, const std::string& bytes,
                  std::string* error, int* error_number) {
      return Take(path, bytes, error, error_number);
    };
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // The next `writes` writes of `path` fail as a dying card's fsync does.
  void FailNext(const std::string& path, int writes) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_left_[path] = writes;
  }
  // Whether a write waits on the held disk now.
  bool Stuck() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stuck_;
  }
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::vector<std::string> BytesWritten() {
    std::vector<std::string> bytes;
    for (const Write& write : Writes()) bytes.push_back(write.bytes);
    return bytes;
  }

 private:
  bool Take(const std::string& path, const std::string& bytes,
            std::string* error, int* error_number) {
    std::unique_lock<std::mutex> lock(mutex_);
    writes_.push_back({path, bytes, EventLoop::Clock::now()});
    stuck_ = held_;
    changed_.wait(lock, [this] { return !held_; });
    stuck_ = false;
    if (failures_left_[path] > 0) {
      --failures_left_[path];
      *error = "fsync " + path + ".tmp: Input/output error";
      *error_number = EIO;
      return false;
    }
    lock.unlock();
    return WriteFileAtomically(path, bytes, error, error_number);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool stuck_ = false;
  std::map<std::string, int> failures_left_;
  std::vector<Write> writes_;
};

class StateSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/state-saver-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    saver_.reset();
    std::filesystem::remove_all(dir_);
  }

  void MakeSaver(StateSaver::Timing timing) {
    saver_ = std::make_unique<StateSaver>(loop_, timing, disk_.Writer());
    saver_->OnOutcome([this](const StateSaver::Outcome& outcome) {
      outcomes_.push_back(outcome);
      threads_.push_back(std::this_thread::get_id());
    });
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream file(Path(name));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Runs the loop (once: a stopped loop stays stopped) through `steps`:
  // each waits for its condition, checked every millisecond, then acts.
  void Run(std::vector<Step> steps, std::chrono::milliseconds limit = 10s) {
    RunSteps(loop_, std::move(steps), limit);
  }
  std::function<bool()> Heard(std::size_t count) {
    return [this, count] { return outcomes_.size() >= count; };
  }

  EventLoop loop_;
  TestDisk disk_;
  std::string dir_;
  std::unique_ptr<StateSaver> saver_;
  std::vector<StateSaver::Outcome> outcomes_;
  std::vector<std::thread::id> threads_;
};

// While a write waits on the disk, the loop's timers go on firing and new
// snapshots come; of those only the last is written after it.
TEST_F(StateSaverTest,
       TheLoopRunsOnWhileAWriteIsStuckAndTheLatestSnapshotWins) {
  MakeSaver({1ms, 1s, 1s});
  const std::string path = Path("state.json");
  disk_.Hold();
  saver_->Save(path, "1");
  int ticks = 0;
  EventLoop::TimerId ticking = 0;
  Run({{[&] { return disk_.Stuck(); },
        [&] {
          ticking = loop_.Every(1ms, [&] {
            if (++ticks == 5) saver_->Save(path, "2");
            if (ticks == 10) saver_->Save(path, "3");
          });
        }},
       {[&] { return ticks >= 20; },
        [&] {
          EXPECT_TRUE(disk_.Stuck());
          EXPECT_TRUE(outcomes_.empty());
          disk_.Release();
        }},
       {Heard(2)}});
  loop_.Cancel(ticking);
  EXPECT_EQ(disk_.BytesWritten(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Read("state.json"), "3");
  ASSERT_EQ(outcomes_.size(), 2u);
  for (const StateSaver::Outcome& outcome : outcomes_) {
    EXPECT_TRUE(outcome.saved);
    EXPECT_EQ(outcome.path, path);
  }
}

// A failure is heard on the loop's thread with the call's words; the write
// is tried again after 10, 20, 40 ms and then every 40 ms (the limit), with
// the newest snapshot; another file is written meanwhile, untouched by it.
TEST_F(StateSaverTest, AFailedWriteIsHeardOnTheLoopAndTriedAgainLater) {
  MakeSaver({1ms, 10ms, 40ms});
  const std::string path = Path("state.json");
  disk_.FailNext(path, 6);
  saver_->Save(path, "1");
  Run({{Heard(1),
        [&] {
          saver_->Save(path, "2");
          saver_->Save(Path("listing.txt"), "pages");
        }},
       {[&] {  // state.json's at last, and the listing's
         return std::count_if(
                    outcomes_.begin(), outcomes_.end(),
                    [](const auto& outcome) { return outcome.saved; }) == 2;
       }}});
  EXPECT_EQ(Read("state.json"), "2");
  EXPECT_EQ(Read("listing.txt"), "pages");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  std::vector<TestDisk::Write> writes;
  for (const TestDisk::Write& write : disk_.Writes()) {
    if (write.path == path) writes.push_back(write);
  }
  ASSERT_EQ(writes.size(), 7u);
  EXPECT_EQ(writes[0].bytes, "1");
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].bytes, "2") << i;
  }
  const std::vector<std::chrono::milliseconds> backoffs = {10ms, 20ms, 40ms,
                                                           40ms, 40ms, 40ms};
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    auto gap = writes[i + 1].started - writes[i].started;
    EXPECT_GE(gap, backoffs[i]) << i;
  }
  // Doubling without the limit would wait 320 ms before the last try.
  EXPECT_LT(writes[6].started - writes[5].started, 300ms);

  int failed = 0;
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    EXPECT_EQ(threads_[i], std::this_thread::get_id()) << i;
    if (outcomes_[i].saved) continue;
    ++failed;
    EXPECT_EQ(outcomes_[i].path, path);
    EXPECT_EQ(outcomes_[i].error, "fsync " + path + ".tmp: Input/output error");
    EXPECT_EQ(outcomes_[i].error_number, EIO);
  }
  EXPECT_EQ(failed, 6);
  EXPECT_EQ(outcomes_.size(), 8u);  // and the listing's, saved
}

// Flush writes what waits for its interval and what waits behind a write
// in flight, waits for the disk to let go, and the outcomes are heard
// before it returns.
TEST_F(StateSaverTest, FlushWritesEverySnapshotAtOnceAndWaitsForTheDisk) {
  MakeSaver({1h, 1s, 1s});
  const std::string a = Path("a.json");
  const std::string b = Path("b.json");
  saver_->Save(a, "a1");
  Run({{Heard(1),
        [&] {
          saver_->Save(a, "a2");  // an hour too soon
          disk_.Hold();
          saver_->Save(b, "b1");
        }},
       {[&] { return disk_.Stuck(); }}});
  saver_->Save(b, "b2");  // behind b1's write

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    released = true;
    disk_.Release();
  });
  saver_->Flush();
  EXPECT_TRUE(released);
  releaser.join();
  EXPECT_EQ(Read("a.json"), "a2");
  EXPECT_EQ(Read("b.json"), "b2");
  ASSERT_EQ(outcomes_.size(), 4u);
  for (const StateSaver::Outcome& outcome : outcomes_) {
    EXPECT_TRUE(outcome.saved) << outcome.error;
  }
  EXPECT_EQ(disk_.BytesWritten(),
            (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

// A snapshot the loop never got to hand over is still written when the
// saver goes.
TEST_F(StateSaverTest, WhatIsHeldIsWrittenWhenTheSaverGoes) {
  MakeSaver({1h, 1s, 1s});
  saver_->Save(Path("state.json"), "last");
  saver_.reset();
  EXPECT_EQ(Read("state.json"), "last");
  EXPECT_TRUE(outcomes_.empty());
}

// In-line on a clock the test runs: nothing is written inside Save(), the
// interval and the doubling back-off fall on their very millisecond, Flush
// writes what waits and tells it before it returns, and what is left when
// the saver goes is written untold.
TEST_F(StateSaverTest, OnAFakeClockEveryRuleHoldsToTheMillisecond) {
  FakeClock clock;
  auto saver = std::make_unique<StateSaver>(
      clock, StateSaver::Timing{100ms, 10ms, 40ms},
      std::make_unique<InlineWrites>(clock, disk_.Writer()));
  std::vector<std::pair<std::chrono::milliseconds, bool>> heard;
  auto since = [&clock, start = clock.Now()] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() -
                                                                 start);
  };
  saver->OnOutcome([&](const StateSaver::Outcome& outcome) {
    heard.emplace_back(since(), outcome.saved);
  });
  const std::string path = Path("state.json");
  saver->Save(path, "1");
  EXPECT_TRUE(disk_.Writes().empty()) << "written inside Save()";
  clock.Advance(0ms);
  saver->Save(path, "2");
  saver->Save(path, "3");
  clock.Advance(99ms);
  EXPECT_EQ(disk_.BytesWritten(), std::vector<std::string>{"1"});
  clock.Advance(1ms);
  EXPECT_EQ(Read("state.json"), "3");
  disk_.FailNext(path, 4);
  saver->Save(path, "4");
  clock.Advance(1s);
  EXPECT_EQ(heard, (std::vector<std::pair<std::chrono::milliseconds, bool>>{
                       {0ms, true},
                       {100ms, true},
                       {200ms, false},
                       {210ms, false},
                       {230ms, false},
                       {270ms, false},
                       {310ms, true}}));
  EXPECT_EQ(disk_.BytesWritten(),
            (std::vector<std::string>{"1", "3", "4", "4", "4", "4", "4"}));

  saver->Save(path, "5");  // 100 ms too soon
  saver->Flush();
  EXPECT_EQ(Read("state.json"), "5");
  ASSERT_EQ(heard.size(), 8u);
  EXPECT_EQ(heard.back(), std::make_pair(since(), true));
  saver->Save(path, "6");
  saver.reset();
  EXPECT_EQ(Read("state.json"), "6");
  EXPECT_EQ(heard.size(), 8u);
}

}  // namespace
