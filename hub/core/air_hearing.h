#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "core/air_press.h"
#include "core/unit_code.h"

// What the hub hears on the air through a receiver (rtl_433): which copies
// make one press, which frames are the hub's own coming back, and whether
// each command the hub sends was heard.
//
// A remote sends each frame at least five times, and a held dim button for
// as long as it is held; every copy the receiver hears arrives on its own,
// so a copy of the same word less than kSamePress after the last one is the
// same press. A dim or bright press moves the lamp one step for every
// kCopiesPerStep copies (rounded up: the first copy is a step).
//
// The hub's commands: from the moment one goes to lampsrv until kHeardWithin
// after its last frame went out, a heard word of its own is its frame come
// back (not a press to act on). A command is heard once every word of it
// that a receiver can report was heard in that time, and not heard when the
// time ran out first; one without such a word (lampsrv's all lights on, all
// lights off, all units on) is never judged. Nothing is judged before the
// first frame was heard since the start (no receiver is known).
class AirHearing {
 public:
  static constexpr std::chrono::milliseconds kSamePress{1000};
  static constexpr int kCopiesPerStep = 5;
  static constexpr std::chrono::milliseconds kHeardWithin{5000};
  static constexpr int kUnheardInARow = 3;
  static const char kUnheardLine[];

  struct Hooks {
    // The unit's mark (HeardOf) changed.
    std::function<void(UnitCode)> mark_changed;
    // receiver(), unheard() or last_heard() changed.
    std::function<void()> status_changed;
  };

  // What one heard copy is.
  struct Copy {
    AirPress press;
    bool first = false;  // the first copy of its press
    int steps = 0;       // a dim or bright: the steps it adds (0 or 1)
    bool own = false;    // a frame of a command of the hub's
  };

  using CommandId = std::uint64_t;

  AirHearing(Timers& timers, Hooks hooks);
  ~AirHearing();
  AirHearing(const AirHearing&) = delete;
  AirHearing& operator=(const AirHearing&) = delete;

  // A copy of `word` (whose press is `press`) heard now.
  Copy Hear(uint16_t word, const AirPress& press);

  // A command of the hub's goes to lampsrv now, its frames carrying
  // `words`, reaching `units`: their marks are empty until it is judged.
  CommandId Began(const std::vector<uint16_t>& words,
                  const std::vector<UnitCode>& units);
  // The command ended now: its last frame went out (`went_out`), or none did.
  void Ended(CommandId id, bool went_out);

  // Whether the last command to the unit was heard; empty while not known.
  std::optional<bool> HeardOf(UnitCode code) const;
  bool receiver() const { return receiver_; }
  // "" or kUnheardLine, after kUnheardInARow commands in a row not heard
  // (until one is heard).
  const std::string& unheard() const { return unheard_; }
  // Whether the last command judged was heard; empty before any.
  std::optional<bool> last_heard() const { return last_heard_; }

 private:
  struct Command {
    CommandId id = 0;
    std::set<uint16_t> words;       // all of its frames'
    std::set<uint16_t> reportable;  // those a receiver reports
    std::set<uint16_t> heard;
    std::vector<UnitCode> units;
    bool judged = false;
    // Set when it ended: the end of the time its frames may come back in.
    std::optional<Timers::Clock::time_point> until;
    Timers::TimerId timer = 0;
  };

  bool Own(uint16_t word, Timers::Clock::time_point now);
  void Judge(Command& command, bool heard);
  void TimeUp(CommandId id);
  std::list<Command>::iterator Find(CommandId id);

  Timers& timers_;
  Hooks hooks_;
  bool receiver_ = false;
  // The press being heard: its word, copies so far, and the last copy's time.
  std::optional<uint16_t> word_;
  int copies_ = 0;
  Timers::Clock::time_point last_copy_;
  std::list<Command> commands_;  // begun, and still to be heard back
  CommandId next_id_ = 1;
  // Each unit's mark, and the command it is waiting for.
  std::map<UnitCode, std::optional<bool>> marks_;
  std::map<UnitCode, CommandId> marked_by_;
  int unheard_in_a_row_ = 0;
  std::string unheard_;
  std::optional<bool> last_heard_;
};
