#include "core/air_hearing.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

const char AirHearing::kUnheardLine[] =
    "the last 3 commands were not heard on the air: is the transmitter "
    "sending, and the receiver in range?";

AirHearing::AirHearing(Timers& timers, Hooks hooks)
    : timers_(timers), hooks_(std::move(hooks)) {}

AirHearing::~AirHearing() {
  for (const Command& command : commands_) timers_.Cancel(command.timer);
}

AirHearing::Copy AirHearing::Hear(uint16_t word, const AirPress& press) {
  Timers::Clock::time_point now = timers_.Now();
  if (!receiver_) {
    receiver_ = true;
    hooks_.status_changed();
  }
  Copy copy;
  copy.press = press;
  copy.first = !(word_ == word && now - last_copy_ < kSamePress);
  copies_ = copy.first ? 1 : copies_ + 1;
  word_ = word;
  last_copy_ = now;
  if (press.Stepped() && (copies_ - 1) % kCopiesPerStep == 0) copy.steps = 1;
  copy.own = Own(word, now);
  return copy;
}

// Every command of the hub's still open takes the word as its own.
bool AirHearing::Own(uint16_t word, Timers::Clock::time_point now) {
  bool own = false;
  for (Command& command : commands_) {
    if (!command.words.count(word)) continue;
    if (command.until && now > *command.until) continue;
    own = true;
    command.heard.insert(word);
    bool all =
        std::includes(command.heard.begin(), command.heard.end(),
                      command.reportable.begin(), command.reportable.end());
    if (all && !command.judged) Judge(command, true);
  }
  return own;
}

AirHearing::CommandId AirHearing::Began(const std::vector<uint16_t>& words,
                                        const std::vector<UnitCode>& units) {
  Command command;
  command.id = next_id_++;
  command.words.insert(words.begin(), words.end());
  for (uint16_t word : command.words) {
    if (ReceiverReports(word)) command.reportable.insert(word);
  }
  command.units = units;
  for (UnitCode code : units) {
    marked_by_[code] = command.id;
    std::optional<bool>& mark = marks_[code];
    if (mark) {
      mark.reset();
      hooks_.mark_changed(code);
    }
  }
  commands_.push_back(std::move(command));
  return commands_.back().id;
}

void AirHearing::Ended(CommandId id, bool went_out) {
  auto command = Find(id);
  if (command == commands_.end()) return;
  if (!went_out || command->reportable.empty()) {
    commands_.erase(command);
    return;
  }
  command->until = timers_.Now() + kHeardWithin;
  command->timer = timers_.After(kHeardWithin, [this, id] { TimeUp(id); });
}

void AirHearing::TimeUp(CommandId id) {
  auto command = Find(id);
  if (command == commands_.end()) return;
  if (!command->judged && receiver_) Judge(*command, false);
  commands_.erase(command);
}

void AirHearing::Judge(Command& command, bool heard) {
  command.judged = true;
  for (UnitCode code : command.units) {
    if (marked_by_[code] != command.id) continue;  // a later command's now
    marks_[code] = heard;
    hooks_.mark_changed(code);
  }
  last_heard_ = heard;
  if (heard) {
    unheard_in_a_row_ = 0;
    unheard_.clear();
  } else if (++unheard_in_a_row_ == kUnheardInARow) {
    unheard_ = kUnheardLine;
    HubLog(kUnheardLine);
  }
  hooks_.status_changed();
}

std::list<AirHearing::Command>::iterator AirHearing::Find(CommandId id) {
  return std::find_if(
      commands_.begin(), commands_.end(),
      [id](const Command& command) { return command.id == id; });
}

std::optional<bool> AirHearing::HeardOf(UnitCode code) const {
  auto found = marks_.find(code);
  return found == marks_.end() ? std::nullopt : found->second;
}
