#include "log.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "event_loop.h"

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

// Lines of one kind (the same text, whatever its numbers) in one window:
// the first kBurstPerKind go out, the rest are counted and summed up in one
// line when the window ends.
constexpr auto kRepeatWindow = std::chrono::seconds(60);
constexpr int kBurstPerKind = 20;
// Kinds remembered at once; past this, new kinds share one tally.
constexpr std::size_t kMaxKinds = 256;

struct Kind {
  std::chrono::steady_clock::time_point window_start;
  int written = 0;
  std::size_t held_back = 0;
  std::string last;  // the last line held back
};
std::map<std::string, Kind> kinds;
EventLoop::TimerId summary_timer = 0;

void Append(const std::string& line);
bool Drain();
void WatchWhileBuffered();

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
void EndWindows(std::chrono::steady_clock::time_point now) {
  for (auto it = kinds.begin(); it != kinds.end();) {
    if (now - it->second.window_start < kRepeatWindow) {
      ++it;
      continue;
    }
    Summarize(it->second);
    it = kinds.erase(it);
  }
}

void ArmSummary() {
  if (attached == nullptr || summary_timer != 0) return;
  summary_timer = attached->After(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRepeatWindow), [] {
        summary_timer = 0;
        EndWindows(std::chrono::steady_clock::now());
        Drain();
        WatchWhileBuffered();
        for (const auto& [text, kind] : kinds) {
          if (kind.held_back > 0) {
            ArmSummary();
            break;
          }
        }
      });
}

// Whether `line` goes out now (else it is counted for the summary).
bool Admit(const std::string& line) {
  auto now = std::chrono::steady_clock::now();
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
  Drain();
  WatchWhileBuffered();
}

void HubLogUseLoop(EventLoop* loop) {
  if (attached != nullptr && watching) attached->Unwatch(STDOUT_FILENO);
  if (attached != nullptr && summary_timer != 0)
    attached->Cancel(summary_timer);
  summary_timer = 0;
  watching = false;
  attached = loop;
  WatchWhileBuffered();
  for (const auto& [text, kind] : kinds) {
    if (kind.held_back > 0) ArmSummary();
  }
}

void HubLogFlush(std::chrono::milliseconds limit) {
  // What was held back is summed up before the process ends.
  for (auto& [text, kind] : kinds) Summarize(kind);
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
