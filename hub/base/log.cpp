#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event_loop.h"

namespace {

// About a thousand lines of the usual length.
constexpr std::size_t kMaxBuffered = 64 * 1024;

std::string buffered;
std::size_t dropped = 0;
EventLoop* attached = nullptr;
bool watching = false;

// One write that cannot block: a socket (the journal's) is told so; a pipe
// that polls writable takes PIPE_BUF bytes without waiting.
ssize_t WriteNow(const char* bytes, std::size_t size) {
  if (size > PIPE_BUF) size = PIPE_BUF;
  ssize_t count = send(STDOUT_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (count >= 0 || errno != ENOTSOCK) return count;
  pollfd ready{STDOUT_FILENO, POLLOUT, 0};
  int polled = poll(&ready, 1, 0);
  if (polled < 0) return -1;
  if (polled == 0 || (ready.revents & POLLOUT) == 0) {
    errno = (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EPIPE : EAGAIN;
    return -1;
  }
  return write(STDOUT_FILENO, bytes, size);
}

// Writes what standard output takes now; gives false when it is gone (what
// waits is then dropped: there is nowhere to log to).
bool Drain() {
  for (;;) {
    while (!buffered.empty()) {
      ssize_t count = WriteNow(buffered.data(), buffered.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        buffered.clear();
        dropped = 0;
        return false;
      }
      buffered.erase(0, static_cast<std::size_t>(count));
    }
    if (dropped == 0) return true;
    buffered = "lampsrv-hub: " + std::to_string(dropped) +
               " log lines dropped (standard output was too slow)\n";
    dropped = 0;
  }
}

// The log's clock and the timers that end its minutes: a test's, or the
// attached loop's.
Timers* clock_seam = nullptr;
Timers* timers_in_use = nullptr;  // where the timers below are armed

Timers* Clock() { return clock_seam != nullptr ? clock_seam : attached; }

Timers::Clock::time_point Now() {
  Timers* clock = Clock();
  return clock != nullptr ? clock->Now() : Timers::Clock::now();
}

// Each budget is spent over one window.
constexpr auto kRepeatWindow = std::chrono::seconds(60);

void Append(const std::string& line);
void WatchWhileBuffered();

// After a line or a summary: out with it, as far as standard output takes.
void Written() {
  Drain();
  WatchWhileBuffered();
}

// Arms `timer` on the log's timers (if it has any) to run `fire` after
// `delay`; it is 0 again once fired.
void ArmOnce(EventLoop::TimerId& timer, Timers::Clock::duration delay,
             void (*fire)()) {
  Timers* timers = Clock();
  if (timers == nullptr || timer != 0) return;
  timers_in_use = timers;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay);
  timer = timers->After(std::max(wait, std::chrono::milliseconds(0)),
                        [&timer, fire] {
                          timer = 0;
                          fire();
                          Written();
                        });
}

// --- The hub's own lines ---------------------------------------------------

// Lines of one kind (the same text, whatever its numbers) in one window:
// the first kBurstPerKind go out, the rest are counted and summed up in one
// line when the window ends.
constexpr int kBurstPerKind = 20;
// Kinds remembered at once; past this, new kinds share one tally.
constexpr std::size_t kMaxKinds = 256;

struct Kind {
  Timers::Clock::time_point window_start;
  int written = 0;
  std::size_t held_back = 0;
  std::string last;  // the last line held back
};
std::map<std::string, Kind> kinds;
EventLoop::TimerId summary_timer = 0;

std::string KindOf(const std::string& line) {
  std::string kind;
  for (char c : line) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else {
      kind += c;
    }
  }
  return kind;
}

void Summarize(Kind& kind) {
  if (kind.held_back == 0) return;
  Append("lampsrv-hub: " + std::to_string(kind.held_back) +
         " more log lines like this one in the last minute: " + kind.last);
  kind.held_back = 0;
}

// Ends the windows that are over, summing up what they held back.
void EndWindows(Timers::Clock::time_point now) {
  for (auto it = kinds.begin(); it != kinds.end();) {
    if (now - it->second.window_start < kRepeatWindow) {
      ++it;
      continue;
    }
    Summarize(it->second);
    it = kinds.erase(it);
  }
}

bool AnyHeldBack() {
  for (const auto& [text, kind] : kinds) {
    if (kind.held_back > 0) return true;
  }
  return false;
}

void ArmSummary() {
  ArmOnce(summary_timer, kRepeatWindow, [] {
    EndWindows(Now());
    if (AnyHeldBack()) ArmSummary();
  });
}

// Whether `line` goes out now (else it is counted for the summary).
bool Admit(const std::string& line) {
  auto now = Now();
  std::string text = KindOf(line);
  auto it = kinds.find(text);
  if (it == kinds.end()) {
    if (kinds.size() >= kMaxKinds) EndWindows(now);
    if (kinds.size() >= kMaxKinds) text.clear();  // the shared tally
    it = kinds.emplace(text, Kind{now, 0, 0, {}}).first;
  } else if (now - it->second.window_start >= kRepeatWindow) {
    Summarize(it->second);
    it->second = Kind{now, 0, 0, {}};
  }
  Kind& kind = it->second;
  if (kind.written < kBurstPerKind) {
    ++kind.written;
    return true;
  }
  ++kind.held_back;
  kind.last = line;
  ArmSummary();
  return false;
}

// --- Lines that clients caused ---------------------------------------------

// A client can send as fast as the network takes it, each time something
// new: its lines get a small budget of their own, by the code's kinds.
constexpr int kClientLinesPerKind = 10;
constexpr int kClientLinesPerWindow = 30;
// Kinds are the code's shapes, so there are few; past this many, the rest
// share one tally (the empty shape) all the same.
constexpr std::size_t kMaxClientKinds = 32;

struct ClientTally {
  int written = 0;
  std::size_t held_back = 0;
};
struct ClientWindow {
  bool open = false;
  Timers::Clock::time_point start;
  int written = 0;
  std::map<std::string, ClientTally, std::less<>> kinds;
};
ClientWindow client_window;
EventLoop::TimerId client_summary_timer = 0;

// "held back N log lines that clients caused in the last minute: N like
// "<shape>", ..., N of other kinds", the most held back first.
void SummarizeClients() {
  std::vector<std::pair<std::size_t, std::string_view>> held;
  std::size_t total = 0;
  for (auto& [shape, tally] : client_window.kinds) {
    if (tally.held_back == 0) continue;
    held.emplace_back(tally.held_back, shape);
    total += tally.held_back;
    tally.held_back = 0;
  }
  if (total == 0) return;
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a.first > b.first;
  });
  std::string line = "lampsrv-hub: held back " + std::to_string(total) +
                     " log lines that clients caused in the last minute";
  const char* separator = ": ";
  for (const auto& [count, shape] : held) {
    line += separator + std::to_string(count);
    line += shape.empty() ? " of other kinds"
                          : " like \"" + std::string(shape) + "\"";
    separator = ", ";
  }
  Append(line);
}

void EndClientWindow() {
  SummarizeClients();
  client_window = ClientWindow{};
}

void ArmClientSummary() {
  ArmOnce(client_summary_timer, client_window.start + kRepeatWindow - Now(),
          [] {
            if (Now() - client_window.start >= kRepeatWindow) {
              EndClientWindow();
            } else {
              ArmClientSummary();
            }
          });
}

// Whether a line of `shape` goes out now (else it is counted).
bool AdmitClient(std::string_view shape) {
  auto now = Now();
  ClientWindow& window = client_window;
  if (window.open && now - window.start >= kRepeatWindow) EndClientWindow();
  if (!window.open) {
    window.open = true;
    window.start = now;
  }
  auto it = window.kinds.find(shape);
  if (it == window.kinds.end()) {
    if (window.kinds.size() >= kMaxClientKinds) shape = {};
    it = window.kinds.emplace(std::string(shape), ClientTally{}).first;
  }
  ClientTally& tally = it->second;
  if (window.written < kClientLinesPerWindow &&
      tally.written < kClientLinesPerKind) {
    ++window.written;
    ++tally.written;
    return true;
  }
  ++tally.held_back;
  ArmClientSummary();
  return false;
}

// `shape` with each "{}" in turn replaced by the next of `parts`.
std::string Filled(std::string_view shape,
                   std::initializer_list<std::string_view> parts) {
  std::string line;
  auto part = parts.begin();
  for (;;) {
    std::size_t hole = shape.find("{}");
    if (hole == std::string_view::npos || part == parts.end()) {
      line.append(shape);
      return line;
    }
    line.append(shape.substr(0, hole));
    line.append(*part++);
    shape.remove_prefix(hole + 2);
  }
}

// --- Both --------------------------------------------------------------------

void CancelTimers() {
  if (timers_in_use != nullptr) {
    timers_in_use->Cancel(summary_timer);
    timers_in_use->Cancel(client_summary_timer);
  }
  summary_timer = 0;
  client_summary_timer = 0;
  timers_in_use = nullptr;
}

void ArmTimers() {
  if (AnyHeldBack()) ArmSummary();
  for (const auto& [shape, tally] : client_window.kinds) {
    if (tally.held_back > 0) {
      ArmClientSummary();
      break;
    }
  }
}

void WatchWhileBuffered() {
  if (attached == nullptr) return;
  bool want = !buffered.empty();
  if (want == watching) return;
  watching = want;
  if (!want) {
    attached->Unwatch(STDOUT_FILENO);
    return;
  }
  attached->Watch(STDOUT_FILENO, EventLoop::kWritable, [](unsigned events) {
    if (!Drain() || (events & EventLoop::kFailed)) buffered.clear();
    WatchWhileBuffered();
  });
}

void Append(const std::string& line) {
  if (buffered.size() + line.size() + 1 > kMaxBuffered) {
    ++dropped;
  } else {
    buffered += line;
    buffered += '\n';
  }
}

}  // namespace

void HubLog(const std::string& line) {
  if (Admit(line)) Append(line);
  Written();
}

void HubLogClient(std::string_view shape,
                  std::initializer_list<std::string_view> parts) {
  if (AdmitClient(shape)) Append(Filled(shape, parts));
  Written();
}

void HubLogClientLine(std::string_view shape, const std::string& line) {
  while (!shape.empty() && shape.back() == '\n') shape.remove_suffix(1);
  if (AdmitClient(shape)) Append(line);
  Written();
}

void HubLogUseLoop(EventLoop* loop) {
  if (attached != nullptr && watching) attached->Unwatch(STDOUT_FILENO);
  watching = false;
  if (clock_seam == nullptr) CancelTimers();
  attached = loop;
  WatchWhileBuffered();
  if (clock_seam == nullptr) ArmTimers();
}

void HubLogUseClock(Timers* timers) {
  CancelTimers();
  for (auto& [text, kind] : kinds) Summarize(kind);
  kinds.clear();
  EndClientWindow();
  clock_seam = timers;
  Written();
}

void HubLogFlush(std::chrono::milliseconds limit) {
  // What was held back is summed up before the process ends.
  for (auto& [text, kind] : kinds) Summarize(kind);
  SummarizeClients();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Drain() && (!buffered.empty() || dropped > 0)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return;
    }
  }
}
