#include "state_saver.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

StateSaver::StateSaver(EventLoop& loop, Timing timing, Writer writer)
    : loop_(loop), timing_(timing), writer_(std::move(writer)) {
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

StateSaver::~StateSaver() {
  CancelTimers();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [path, file] : files_) {
      if (file.next) jobs_.push_back({path, std::move(*file.next)});
    }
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

void StateSaver::Save(const std::string& path, std::string bytes) {
  files_[path].next = std::move(bytes);
  Schedule(path);
}

void StateSaver::OnOutcome(std::function<void(const Outcome&)> heard) {
  observers_.push_back(std::move(heard));
}

// A file being written or already waiting for its turn keeps its turn: the
// outcome schedules the next write.
void StateSaver::Schedule(const std::string& path) {
  File& file = files_[path];
  if (!file.next || file.writing || file.timer != 0) return;
  std::chrono::milliseconds wait{0};
  if (file.backoff.count() > 0) {
    wait = file.backoff;
  } else if (file.last_written) {
    auto due = *file.last_written + timing_.interval;
    auto now = loop_.Now();
    if (due > now) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    }
  }
  // Even without a wait, from the loop: changes made in one turn are
  // written once.
  file.timer = loop_.After(wait, [this, path] {
    files_[path].timer = 0;
    Hand(path);
  });
}

void StateSaver::Hand(const std::string& path) {
  File& file = files_[path];
  if (!file.next || file.writing) return;
  file.writing = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({path, std::move(*file.next)});
  }
  file.next.reset();
  work_.notify_one();
}

void StateSaver::Flush() {
  CancelTimers();
  // What is being written first: a failed one comes back as the next
  // snapshot, unless a newer one waits already.
  WaitForWorker();
  Hear();
  for (auto& [path, file] : files_) {
    loop_.Cancel(file.timer);
    file.timer = 0;
    Hand(path);
  }
  WaitForWorker();
  Hear();
}

void StateSaver::WaitForWorker() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !worker_busy_; });
}

void StateSaver::CancelTimers() {
  for (auto& [path, file] : files_) {
    loop_.Cancel(file.timer);
    file.timer = 0;
  }
}

// On the loop: takes in what the worker finished.
void StateSaver::Hear() {
  if (wake_fd_ >= 0) {
    std::uint64_t count = 0;
    (void)!read(wake_fd_, &count, sizeof count);
  }
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished.swap(finished_);
  }
  for (Finished& each : finished) {
    File& file = files_[each.job.path];
    file.writing = false;
    if (each.outcome.saved) {
      file.backoff = std::chrono::milliseconds(0);
      file.last_written = loop_.Now();
    } else {
      file.backoff = file.backoff.count() == 0
                         ? timing_.retry
                         : std::min(file.backoff * 2, timing_.retry_limit);
      if (!file.next) file.next = std::move(each.job.bytes);
    }
    Schedule(each.job.path);
    for (const auto& heard : observers_) heard(each.outcome);
  }
}

void StateSaver::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to write
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    worker_busy_ = true;
    lock.unlock();
    Outcome outcome;
    outcome.path = job.path;
    outcome.saved =
        writer_(job.path, job.bytes, &outcome.error, &outcome.error_number);
    lock.lock();
    worker_busy_ = false;
    finished_.push_back({std::move(job), std::move(outcome)});
    idle_.notify_all();
    Wake();
  }
}

void StateSaver::Wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}
