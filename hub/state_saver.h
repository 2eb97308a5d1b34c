#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "event_loop.h"

// Keeps files of the hub's own on disk (state.json, and whatever else it
// keeps beside it) without the loop ever waiting for the disk: an fsync on
// an SD card can take seconds, and the web remote and MQTT must go on
// meanwhile.
//
// The owner hands over a snapshot (a path and the bytes it should hold)
// whenever what the file holds changed. A worker thread writes it
// atomically; the loop hears each outcome through a descriptor it watches.
// For each path:
//   - the latest snapshot wins: one handed over while the file is being
//     written, or while it waits its turn, replaces any that waits;
//   - a write follows the previous one's end by at least `interval`;
//   - a failed write is tried again (unless a newer snapshot came) after
//     `retry`, doubling up to `retry_limit` until a write succeeds.
// Everything but the worker's own writing runs on the loop's thread.
class StateSaver {
 public:
  struct Timing {
    std::chrono::milliseconds interval{250};
    std::chrono::milliseconds retry{2000};
    std::chrono::milliseconds retry_limit{60000};
  };
  struct Outcome {
    std::string path;
    bool saved = false;
    std::string error;  // when not saved: the call, its file, errno's words
    int error_number = 0;
  };
  // Writes `bytes` over `path` (WriteFileAtomically's contract). Called on
  // the worker thread only.
  using Writer =
      std::function<bool(const std::string& path, const std::string& bytes,
                         std::string* error, int* error_number)>;

  StateSaver(EventLoop& loop, Timing timing,
             Writer writer = WriteFileAtomically);
  // Writes what it still holds, waiting for the disk, and tells no one:
  // Flush() first to hear the outcomes.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // `bytes` is what `path` should hold from now on.
  void Save(const std::string& path, std::string bytes);
  // Called on the loop's thread after every write, saved or not.
  void OnOutcome(std::function<void(const Outcome&)> heard);
  // Writes every snapshot not yet on disk now, whatever the interval or the
  // back-off, and waits for the disk (when the process ends); the outcomes
  // are heard before it returns. A snapshot whose write failed is kept, and
  // tried again after the back-off if the loop runs on.
  void Flush();

 private:
  // The loop's side of one path.
  struct File {
    std::optional<std::string> next;  // not yet handed to the worker
    bool writing = false;             // handed, outcome not heard yet
    std::optional<EventLoop::Clock::time_point> last_written;
    std::chrono::milliseconds backoff{0};  // zero: the last write succeeded
    EventLoop::TimerId timer = 0;
  };
  struct Job {
    std::string path;
    std::string bytes;
  };
  struct Finished {
    Job job;
    Outcome outcome;
  };

  void Schedule(const std::string& path);
  void Hand(const std::string& path);
  void WaitForWorker();
  void Hear();
  void CancelTimers();
  void Work();
  void Wake();

  EventLoop& loop_;
  const Timing timing_;
  const Writer writer_;
  std::map<std::string, File> files_;
  std::vector<std::function<void(const Outcome&)>> observers_;
  int wake_fd_ = -1;                   // an eventfd the loop watches
  EventLoop::TimerId hear_timer_ = 0;  // polls when there is no eventfd

  // Shared with the worker, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable work_;  // a job came, or the saver is going
  std::condition_variable idle_;  // a job finished
  std::deque<Job> jobs_;
  bool worker_busy_ = false;
  std::vector<Finished> finished_;
  bool stopping_ = false;

  std::thread worker_;  // last: it starts once everything above is ready
};
