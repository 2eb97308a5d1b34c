#include "log.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

void HubLog(const std::string& line) {
  if (buffered.size() + line.size() + 1 > kMaxBuffered) {
    ++dropped;
  } else {
    buffered += line;
    buffered += '\n';
  }
  Drain();
  WatchWhileBuffered();
}

void HubLogUseLoop(EventLoop* loop) {
  if (attached != nullptr && watching) attached->Unwatch(STDOUT_FILENO);
  watching = false;
  attached = loop;
  WatchWhileBuffered();
}

void HubLogFlush(std::chrono::milliseconds limit) {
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
