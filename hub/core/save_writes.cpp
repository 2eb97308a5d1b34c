/*
 * Runs a writer over the jobs handed in and tells their outcomes, in the same order, on the
 * owner's thread. WorkerWrites queues jobs for one thread and collects results from finished_,
 * prompted by an eventfd or, without one, a 50 ms timer. InlineWrites writes at once and puts off
 * only the telling, to a zero-delay timer. Either Drain() tells the outstanding outcomes before it
 * returns.
 */
#include "core/save_writes.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace {

SaveWrites::Outcome WriteOne(const SaveWrites::Writer& writer,
                             const SaveWrites::Job& job) {
  SaveWrites::Outcome outcome;
  outcome.path = job.path;
  outcome.saved =
      writer(job.path, job.bytes, &outcome.error, &outcome.error_number);
  return outcome;
}

}  // namespace

WorkerWrites::WorkerWrites(EventLoop& loop, Writer writer)
    : loop_(loop), writer_(std::move(writer)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) {
    loop_.Watch(wake_fd_, EventLoop::kReadable, [this](unsigned) { Hear(); });
  } else {
    // No descriptor to spare: the loop looks for outcomes now and then.
    hear_timer_ =
        loop_.Every(std::chrono::milliseconds(50), [this] { Hear(); });
  }
  // SIGINT and SIGTERM are the loop's: the worker never takes them, so they
  // always interrupt the loop's poll, and never a write.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  worker_ = std::thread([this] { Work(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The worker returns only once jobs_ is empty, so the join waits for every queued write; outcomes
// not yet heard are dropped. The descriptor is closed after the join because the worker still
// signals through it.
WorkerWrites::~WorkerWrites() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  worker_.join();
  loop_.Cancel(hear_timer_);
  if (wake_fd_ >= 0) {
    loop_.Unwatch(wake_fd_);
    close(wake_fd_);
  }
}

void WorkerWrites::Write(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

void WorkerWrites::Drain() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: the worker takes a job off jobs_ before writing it, and
    // worker_busy_ covers that time.
    idle_.wait(lock, [this] { return jobs_.empty() && !worker_busy_; });
  }
  Hear();
}

// On the loop: takes in what the worker finished.
void WorkerWrites::Hear() {
  if (wake_fd_ >= 0) {
    // Reading resets the eventfd's count, or the loop would find it readable again at once. It
    // comes before the swap, so a job finished after the swap leaves a new wake-up behind.
    std::uint64_t count = 0;
    (void)!read(wake_fd_, &count, sizeof count);
  }
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished.swap(finished_);
  }
  // Told without the lock, so that a callback may call Write(), which takes mutex_.
  for (Finished& each : finished) Tell(std::move(each.job), each.outcome);
}

void WorkerWrites::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to write
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    worker_busy_ = true;
    // The lock is released for the write itself, so Write() on the loop does not wait for the
    // disk.
    lock.unlock();
    Outcome outcome = WriteOne(writer_, job);
    lock.lock();
    worker_busy_ = false;
    finished_.push_back({std::move(job), std::move(outcome)});
    idle_.notify_all();
    Wake();
  }
}

void WorkerWrites::Wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

InlineWrites::InlineWrites(Timers& clock, Writer writer)
    : clock_(clock), writer_(std::move(writer)) {}

InlineWrites::~InlineWrites() { clock_.Cancel(telling_); }

void InlineWrites::Write(Job job) {
  Outcome outcome = WriteOne(writer_, job);
  finished_.emplace_back(std::move(job), std::move(outcome));
  // One pending timer serves all the outcomes gathered before it fires.
  if (telling_ != 0) return;
  telling_ = clock_.After(std::chrono::milliseconds(0), [this] {
    telling_ = 0;
    TellFinished();
  });
}

void InlineWrites::Drain() {
  clock_.Cancel(telling_);
  telling_ = 0;
  TellFinished();
}

void InlineWrites::TellFinished() {
  std::vector<std::pair<Job, Outcome>> finished;
  // Swapped out first: a callback that calls Write() adds to finished_, which would upset a loop
  // running over it.
  finished.swap(finished_);
  for (auto& [job, outcome] : finished) Tell(std::move(job), outcome);
}
