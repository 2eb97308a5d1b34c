#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/event_loop.h"
#include "core/save_writes.h"

// Keeps files of the hub's own on disk (state.json, and whatever else it
// keeps beside it) without the loop ever waiting for the disk: an fsync on
// an SD card can take seconds, and the web remote and MQTT must go on
// meanwhile.
//
// The owner hands over a snapshot (a path and the bytes it should hold)
// whenever what the file holds changed. The saver's writes (SaveWrites: a
// worker thread in the hub) write it atomically and tell each outcome later,
// never inside Save(). For each path:
//   - the latest snapshot wins: one handed over while the file is being
//     written, or while it waits its turn, replaces any that waits;
//   - a write follows the previous one's end by at least `interval`;
//   - a failed write is tried again (unless a newer snapshot came) after
//     `retry`, doubling up to `retry_limit` until a write succeeds.
// Everything but the writing itself runs on the thread of its timers.
class StateSaver {
 public:
  struct Timing {
    std::chrono::milliseconds interval{250};
    std::chrono::milliseconds retry{2000};
    std::chrono::milliseconds retry_limit{60000};
  };
  using Outcome = SaveWrites::Outcome;
  // Called where the writes run: on the worker thread, or in-line.
  using Writer = SaveWrites::Writer;

  // On `loop`, written by a worker thread (WorkerWrites).
  StateSaver(EventLoop& loop, Timing timing,
             Writer writer = WriteFileAtomically);
  // On `timers`, written as `writes` writes.
  StateSaver(Timers& timers, Timing timing, std::unique_ptr<SaveWrites> writes);
  // Writes what it still holds, waiting for the disk, and tells no one:
  // Flush() first to hear the outcomes.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // `bytes` is what `path` should hold from now on.
  void Save(const std::string& path, std::string bytes);
  // Called from the timers' thread after every write, saved or not.
  void OnOutcome(std::function<void(const Outcome&)> heard);
  // Writes every snapshot not yet on disk now, whatever the interval or the
  // back-off, and waits for the disk (when the process ends); the outcomes
  // are heard before it returns. A snapshot whose write failed is kept, and
  // tried again after the back-off if the timers run on.
  void Flush();
  // Whether `path` was handed bytes that are not on disk yet (being
  // written, waiting, or kept after a failed write).
  bool Unsaved(const std::string& path) const;

 private:
  // The saver's side of one path.
  struct File {
    std::optional<std::string> next;  // not yet handed to the writes
    bool writing = false;             // handed, outcome not heard yet
    std::optional<Timers::Clock::time_point> last_written;
    std::chrono::milliseconds backoff{0};  // zero: the last write succeeded
    Timers::TimerId timer = 0;
  };

  void Schedule(const std::string& path);
  void Hand(const std::string& path);
  void Heard(SaveWrites::Job job, const Outcome& outcome);
  void CancelTimers();

  Timers& timers_;
  const Timing timing_;
  std::unique_ptr<SaveWrites> writes_;
  std::map<std::string, File> files_;
  std::vector<std::function<void(const Outcome&)>> observers_;
};
