#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/event_loop.h"

// How a StateSaver's snapshots reach the disk, and how it hears of each:
// the saver decides what is written and when; this writes it and tells the
// outcome later, from the owner's loop or clock, never inside Write().
class SaveWrites {
 public:
  struct Job {
    std::string path;
    std::string bytes;
  };
  struct Outcome {
    std::string path;
    bool saved = false;
    std::string error;  // when not saved: the call, its file, errno's words
    int error_number = 0;
  };
  // Writes `bytes` over `path` (WriteFileAtomically's contract).
  using Writer =
      std::function<bool(const std::string& path, const std::string& bytes,
                         std::string* error, int* error_number)>;
  using Told = std::function<void(Job job, const Outcome& outcome)>;

  // Writes what it was handed and has not written yet, waiting for the
  // disk, and tells no one.
  virtual ~SaveWrites() = default;

  // Where the outcomes go (the saver sets it once, before any Write).
  void OnTold(Told told) { told_ = std::move(told); }
  // Writes `job` after those handed before it.
  virtual void Write(Job job) = 0;
  // Returns once every job handed over is written, their outcomes told.
  virtual void Drain() = 0;

 protected:
  void Tell(Job job, const Outcome& outcome) {
    if (told_) told_(std::move(job), outcome);
  }

 private:
  Told told_;
};

// The hub's way: a worker thread writes, so the loop never waits for the
// disk (an fsync on an SD card can take seconds); the loop hears each
// outcome through a descriptor it watches. All but the writing itself runs
// on the loop's thread.
class WorkerWrites : public SaveWrites {
 public:
  explicit WorkerWrites(EventLoop& loop, Writer writer = WriteFileAtomically);
  ~WorkerWrites() override;
  WorkerWrites(const WorkerWrites&) = delete;
  WorkerWrites& operator=(const WorkerWrites&) = delete;

  void Write(Job job) override;
  void Drain() override;

 private:
  struct Finished {
    Job job;
    Outcome outcome;
  };
  void Hear();
  void Work();
  void Wake();

  EventLoop& loop_;
  const Writer writer_;
  int wake_fd_ = -1;                   // an eventfd the loop watches
  EventLoop::TimerId hear_timer_ = 0;  // polls when there is no eventfd

  // Shared with the worker, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable work_;  // a job came, or the writes are going
  std::condition_variable idle_;  // a job finished
  std::deque<Job> jobs_;
  bool worker_busy_ = false;
  std::vector<Finished> finished_;
  bool stopping_ = false;

  std::thread worker_;  // last: it starts once everything above is ready
};

// A test's way, on a clock it runs by hand: each job is written as it is
// handed over (when the saver finds it due), and its outcome told from the
// clock's next turn, so time passes only when the test says so and no
// thread runs.
class InlineWrites : public SaveWrites {
 public:
  explicit InlineWrites(Timers& clock, Writer writer = WriteFileAtomically);
  ~InlineWrites() override;
  InlineWrites(const InlineWrites&) = delete;
  InlineWrites& operator=(const InlineWrites&) = delete;

  void Write(Job job) override;
  void Drain() override;

 private:
  void TellFinished();

  Timers& clock_;
  const Writer writer_;
  std::vector<std::pair<Job, Outcome>> finished_;  // not told yet
  Timers::TimerId telling_ = 0;
};
