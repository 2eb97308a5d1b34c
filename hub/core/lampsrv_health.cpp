/*
 * Keeps two separate verdicts, whether lampsrv answers and whether its transmitter port opens, and
 * has timers ask again through the hooks. The static functions only read a reply's text, while
 * GoUp, GoDown, SetTransmitter and StatusAnswered change the state. These set the new verdict
 * before they run a hook, so a hook that asks back gets the new one.
 */
#include "core/lampsrv_health.h"

#include <utility>

#include "base/duration_text.h"
#include "base/log.h"

LampsrvHealth::LampsrvHealth(Timers& timers, std::string address,
                             Periods periods, Hooks hooks)
    : timers_(timers),
      address_(std::move(address)),
      periods_(periods),
      hooks_(std::move(hooks)) {}

LampsrvHealth::~LampsrvHealth() {
  // The timers' callbacks hold `this`, so none may outlive the object.
  for (Timers::TimerId timer : {retry_, status_timer_, poll_}) {
    timers_.Cancel(timer);
  }
}

namespace {

// What lampsrv puts at the end of its STATUS line, before its start.
const char kStartedMark[] = "; started ";

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// The line and the start behind it; the start "" for a line without one.
std::pair<std::string, std::string> SplitStart(const std::string& text) {
  std::string line = WithoutLineEnd(text);
  std::size_t mark = line.rfind(kStartedMark);
  if (mark == std::string::npos) return {line, ""};
  // "OK; started X" gives "OK" and "X"; the - 1 leaves out the terminating zero that sizeof
  // counts.
  return {line.substr(0, mark), line.substr(mark + sizeof kStartedMark - 1)};
}

}  // namespace

std::string LampsrvHealth::StartOf(const std::string& text) {
  return SplitStart(text).second;
}

std::optional<std::string> LampsrvHealth::TransmitterVerdict(std::string text) {
  text = SplitStart(text).first;
  if (text.compare(0, 5, "FAIL ") == 0) {
    std::string line = text.substr(5);
    // An empty text would read as a working port, so a bare FAIL gets words of its own.
    return line.empty() ? std::string("lampsrv's port does not open") : line;
  }
  if (text.compare(0, 2, "OK") == 0 || text == "STATUS") return std::string();
  return std::nullopt;
}

std::string LampsrvHealth::NotLampsrv(const std::string& text) {
  if (text.empty()) return "it closed the connection without answering STATUS";
  std::string shown;
  for (char c : text.substr(0, 40)) {
    unsigned char byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7F && c != '"' ? c : '?';
  }
  return "it answered STATUS with \"" + shown + "\", not as lampsrv does";
}

std::string LampsrvHealth::NotAnswering(const std::string& reason) const {
  return "lampsrv at " + address_ + " is not answering (" + reason + ")";
}

void LampsrvHealth::StatusAnswered(const std::string& text, bool after_load) {
  std::string start = StartOf(text);
  // The first STATUS has nothing to differ from, and one after a LOAD belongs to the listing just
  // read. `start_` is stored before the hook asks, so the same new start does not ask twice.
  bool again = !after_load && start_ && *start_ != start;
  start_ = start;
  if (!again) return;
  HubLog(
      "lampsrv at " + address_ + " started again (" +
      (start.empty() ? std::string("its STATUS names no start now") : start) +
      "): asking for its listing");
  hooks_.want_load();
}

void LampsrvHealth::GoUp() {
  if (up_) return;
  up_ = true;
  down_logged_ = false;
  // Nothing else asks while no command comes: a restart of lampsrv shows
  // within a poll period.
  poll_ = timers_.Every(periods_.poll, [this] {
    if (transmitter_.empty()) hooks_.want_status();
  });
  HubLog("lampsrv at " + address_ + " answers");
  hooks_.lampsrv_changed(true);
  hooks_.status_changed();
}

void LampsrvHealth::GoDown(const std::string& reason) {
  bool was_up = up_;
  up_ = false;
  down_reason_ = reason;
  timers_.Cancel(poll_);
  poll_ = 0;
  // Said once per outage: GoUp clears the flag, so failed retries in between stay out of the log.
  if (!down_logged_) {
    down_logged_ = true;
    HubLog(NotAnswering() + "; trying again every " +
           SecondsText(periods_.retry) + " s");
  }
  hooks_.fail_waiting(CommandOutcome::NotSent(NotAnswering()));
  if (was_up) {
    hooks_.lampsrv_changed(false);
    hooks_.status_changed();
  }
  // One retry at a time, however many failures come in. The callback clears `retry_` first, so
  // that a LOAD failing again can arm the next.
  if (retry_ == 0) {
    retry_ = timers_.After(periods_.retry, [this] {
      retry_ = 0;
      hooks_.want_load();
    });
  }
}

void LampsrvHealth::SetTransmitter(const std::string& error) {
  // The same error again must not restart the timer or repeat the log line; a different one
  // replaces the timer.
  if (error == transmitter_) return;
  transmitter_ = error;
  timers_.Cancel(status_timer_);
  status_timer_ = 0;
  if (error.empty()) {
    HubLog("lampsrv's transmitter port opens again: commands are taken");
  } else {
    HubLog("lampsrv cannot send (" + error +
           "): commands are refused; asking again every " +
           SecondsText(periods_.status) + " s");
    status_timer_ =
        timers_.Every(periods_.status, [this] { hooks_.want_status(); });
    // Nothing waiting would go out either.
    hooks_.fail_waiting(CommandOutcome::NotSent(error));
  }
  hooks_.status_changed();
}
