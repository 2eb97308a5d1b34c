#include "core/state_saver.h"

#include <algorithm>
#include <utility>

StateSaver::StateSaver(EventLoop& loop, Timing timing, Writer writer)
    : StateSaver(loop, timing,
                 std::make_unique<WorkerWrites>(loop, std::move(writer))) {}

StateSaver::StateSaver(Timers& timers, Timing timing,
                       std::unique_ptr<SaveWrites> writes)
    : timers_(timers), timing_(timing), writes_(std::move(writes)) {
  writes_->OnTold([this](SaveWrites::Job job, const Outcome& outcome) {
    Heard(std::move(job), outcome);
  });
}

StateSaver::~StateSaver() {
  CancelTimers();
  writes_->OnTold(nullptr);
  for (auto& [path, file] : files_) {
    if (file.next) writes_->Write({path, std::move(*file.next)});
  }
  writes_.reset();  // waits for the disk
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
    auto now = timers_.Now();
    if (due > now) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    }
  }
  // Even without a wait, from the timers: changes made in one turn are
  // written once.
  file.timer = timers_.After(wait, [this, path] {
    files_[path].timer = 0;
    Hand(path);
  });
}

void StateSaver::Hand(const std::string& path) {
  File& file = files_[path];
  if (!file.next || file.writing) return;
  file.writing = true;
  std::string bytes = std::move(*file.next);
  file.next.reset();
  writes_->Write({path, std::move(bytes)});
}

void StateSaver::Flush() {
  CancelTimers();
  // What is being written first: a failed one comes back as the next
  // snapshot, unless a newer one waits already.
  writes_->Drain();
  for (auto& [path, file] : files_) {
    timers_.Cancel(file.timer);
    file.timer = 0;
    Hand(path);
  }
  writes_->Drain();
}

bool StateSaver::Unsaved(const std::string& path) const {
  auto found = files_.find(path);
  return found != files_.end() &&
         (found->second.next.has_value() || found->second.writing);
}

void StateSaver::CancelTimers() {
  for (auto& [path, file] : files_) {
    timers_.Cancel(file.timer);
    file.timer = 0;
  }
}

void StateSaver::Heard(SaveWrites::Job job, const Outcome& outcome) {
  File& file = files_[job.path];
  file.writing = false;
  if (outcome.saved) {
    file.backoff = std::chrono::milliseconds(0);
    file.last_written = timers_.Now();
  } else {
    file.backoff = file.backoff.count() == 0
                       ? timing_.retry
                       : std::min(file.backoff * 2, timing_.retry_limit);
    if (!file.next) file.next = std::move(job.bytes);
  }
  Schedule(job.path);
  for (const auto& heard : observers_) heard(outcome);
}
