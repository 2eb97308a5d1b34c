#include "base/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void EventLoop::Watch(int fd, unsigned events,
                      std::function<void(unsigned)> ready) {
  watched_[fd] = Watched{events, std::move(ready)};
}

void EventLoop::Modify(int fd, unsigned events) {
  auto it = watched_.find(fd);
  if (it != watched_.end()) it->second.events = events;
}

void EventLoop::Unwatch(int fd) { watched_.erase(fd); }

EventLoop::TimerId EventLoop::After(std::chrono::milliseconds delay,
                                    std::function<void()> fire) {
  TimerId id = next_timer_++;
  timers_[id] = Timer{std::move(fire), std::chrono::milliseconds(0)};
  due_.emplace(Now() + delay, id);
  return id;
}

EventLoop::TimerId EventLoop::Every(std::chrono::milliseconds period,
                                    std::function<void()> fire) {
  TimerId id = next_timer_++;
  timers_[id] = Timer{std::move(fire), period};
  due_.emplace(Now() + period, id);
  return id;
}

void EventLoop::Cancel(TimerId id) { timers_.erase(id); }

Subscription EventLoop::BeforeWait(std::function<void()> hook) {
  return before_wait_.Add(std::move(hook));
}

void EventLoop::Stop() { stopping_ = true; }

// A cancelled timer leaves its entry in due_; it is dropped when it comes up.
void EventLoop::RunDueTimers() {
  Clock::time_point now = Now();
  while (!due_.empty() && due_.begin()->first <= now && !stopping_) {
    TimerId id = due_.begin()->second;
    due_.erase(due_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    std::function<void()> fire =
        it->second.fire;  // the timer may cancel itself
    if (it->second.period.count() > 0) {
      due_.emplace(now + it->second.period, id);
    } else {
      timers_.erase(it);
    }
    fire();
  }
}

int EventLoop::MillisecondsToNextTimer() const {
  for (const auto& entry : due_) {
    if (timers_.count(entry.second) == 0) continue;
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(entry.first - Now());
    if (wait.count() <= 0) return 0;
    return wait.count() > 60000 ? 60000 : static_cast<int>(wait.count());
  }
  return 60000;
}

bool EventLoop::Run() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    before_wait_.Notify();
    if (stopping_) break;
    fds.clear();
    for (const auto& [fd, watch] : watched_) {
      short events = 0;
      if (watch.events & kReadable) events |= POLLIN;
      if (watch.events & kWritable) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), MillisecondsToNextTimer());
    if (ready < 0 && errno != EINTR) {
      failure_ = std::string("poll: ") + strerror(errno);
      return false;
    }
    for (const pollfd& entry : fds) {
      if (entry.revents == 0 || stopping_) continue;
      auto it = watched_.find(entry.fd);  // an earlier callback may unwatch it
      if (it == watched_.end()) continue;
      unsigned revents = 0;
      if (entry.revents & POLLIN) revents |= kReadable;
      if (entry.revents & POLLOUT) revents |= kWritable;
      if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) revents |= kFailed;
      std::function<void(unsigned)> callback = it->second.ready;
      callback(revents);
    }
    RunDueTimers();
  }
  return true;
}

namespace {
int signal_pipe[2] = {-1, -1};

void WakeOnSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

void EventLoop::StopOnSignals() {
  if (signal_pipe[0] >= 0) return;
  if (pipe(signal_pipe) != 0) return;
  for (int fd : signal_pipe) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = WakeOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a peer gone mid-write is an error, not a death
  Watch(signal_pipe[0], kReadable, [this](unsigned) {
    char bytes[16];
    while (read(signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    Stop();
  });
}
