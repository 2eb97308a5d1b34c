#include "http/microhttpd_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "http/socket_offset.h"

namespace {

using Clock = EventLoop::Clock;

constexpr unsigned kIdleSeconds = 10;
constexpr auto kSweepPeriod = std::chrono::milliseconds(500);
// Room for a request's head (the gate passes none with more than an 8 KiB
// URL and a 16 KiB header) and the answer; the pool's pages are touched
// only as used.
constexpr std::size_t kConnectionMemory = 128 * 1024;

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Sockets that fit an fd_set, the one kind libmicrohttpd's select takes.
bool FitsFdSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

}  // namespace

MicrohttpdLoop::MicrohttpdLoop(EventLoop& loop, ConnectionGate& gate)
    : loop_(loop), gate_(gate) {
  FD_ZERO(&ready_read_);
  FD_ZERO(&ready_write_);
}

MicrohttpdLoop::~MicrohttpdLoop() { Stop(); }

bool MicrohttpdLoop::Start(unsigned max_connections,
                           const RequestHooks& hooks) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  close(pair[1]);
  ended_fd_ = pair[0];
  unsigned flags = MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO |
                   MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  // Limits per address are the gate's (it counts connections from accept
  // on); the total is libmicrohttpd's too.
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, hooks.handler, hooks.cls,
                       MHD_OPTION_EXTERNAL_LOGGER, &MicrohttpdLoop::Log, this,
                       MHD_OPTION_CONNECTION_LIMIT, max_connections,
                       MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                       MHD_OPTION_URI_LOG_CALLBACK, hooks.request_line,
                       hooks.cls, MHD_OPTION_NOTIFY_COMPLETED, hooks.completed,
                       hooks.cls, MHD_OPTION_NOTIFY_CONNECTION,
                       &MicrohttpdLoop::Notice, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(ended_fd_);
    ended_fd_ = -1;
    return false;
  }
  before_wait_ = loop_.BeforeWait([this] {
    if (daemon_ != nullptr) BeforeWait();
  });
  return true;
}

void MicrohttpdLoop::Stop() {
  if (daemon_ == nullptr) return;
  if (sweep_armed_) loop_.Cancel(sweep_);
  sweep_armed_ = false;
  for (auto& [connection, state] : connections_) {
    if (state->watched != 0) loop_.Unwatch(state->fd);
    state->watched = 0;
  }
  if (timer_armed_) loop_.Cancel(timer_);
  timer_armed_ = false;
  // What is answered by now goes out; nothing more is read.
  for (int round = 0; round < 4; ++round) {
    FD_ZERO(&ready_read_);
    for (auto& [connection, state] : connections_) {
      if (FitsFdSet(state->fd)) FD_SET(state->fd, &ready_write_);
    }
    Run();
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  close(ended_fd_);
  ended_fd_ = -1;
}

bool MicrohttpdLoop::Take(int served_fd, const sockaddr* peer,
                          socklen_t peer_length) {
  if (!FitsFdSet(served_fd)) {
    close(served_fd);
    return false;
  }
  // libmicrohttpd closes the socket when it cannot take it.
  return MHD_add_connection(daemon_, served_fd, peer, peer_length) == MHD_YES;
}

void MicrohttpdLoop::Release(int client_fd, ConnectionGate::Passed passed,
                             Clock::time_point due) {
  auto it = by_client_.find(client_fd);
  if (it == by_client_.end()) return;
  Connection& state = *it->second;
  state.passed_end = Plus(state.passed_end, passed.bytes);
  state.to_the_end = passed.to_the_end;
  state.deadline = due;
  ArmSweep();
  ReadSoon(state);
}

// libmicrohttpd's duplicate reads the end from now on: libmicrohttpd
// closes it when it next reads, having sent nothing more.
void MicrohttpdLoop::Retire(int client_fd) {
  auto it = by_client_.find(client_fd);
  if (it == by_client_.end()) return;
  Connection& state = *it->second;
  by_client_.erase(it);
  state.retired = true;
  ++retiring_;
  state.deadline.reset();
  dup3(ended_fd_, state.fd, O_CLOEXEC);
  ReadSoon(state);
}

// The gate has just seen bytes for it: read them in this turn.
void MicrohttpdLoop::ReadSoon(Connection& state) {
  state.may_read = true;
  if (FitsFdSet(state.fd)) FD_SET(state.fd, &ready_read_);
  run_soon_ = true;
}

void MicrohttpdLoop::Suspend(MHD_Connection* connection) {
  MHD_suspend_connection(connection);
  Connection* state = Find(connection);
  if (state == nullptr) return;
  // Whoever suspends it may watch its socket meanwhile.
  state->suspended = true;
  if (state->watched != 0) loop_.Unwatch(state->fd);
  state->watched = 0;
}

void MicrohttpdLoop::Resume(MHD_Connection* connection) {
  MHD_resume_connection(connection);
  if (Connection* state = Find(connection)) state->suspended = false;
  run_soon_ = true;
}

void MicrohttpdLoop::RequestIn(MHD_Connection* connection) {
  if (Connection* state = Find(connection)) state->deadline.reset();
}

// The next head is the gate's to look at, unless libmicrohttpd may hold
// bytes of it already.
void MicrohttpdLoop::RequestCompleted(MHD_Connection* connection,
                                      MHD_RequestTerminationCode code) {
  Connection* state = Find(connection);
  if (state == nullptr || state->retired) return;
  state->deadline.reset();
  state->may_read = false;
  // Any other end closes the connection, which the gate hears of then.
  if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
  if (state->to_the_end || ReadBeyondPassed(*state)) {
    gate_.CannotFollow(state->client_fd);
  } else {
    gate_.Answered(state->client_fd);
  }
}

// Bytes beyond the passed ones arrived: whether libmicrohttpd has read
// any (or the socket cannot say).
bool MicrohttpdLoop::ReadBeyondPassed(const Connection& state) const {
  std::optional<std::uint64_t> received = BytesReceivedOn(state.fd);
  if (received && *received <= state.passed_end) return false;
  std::optional<std::uint64_t> read = BytesReadFrom(state.fd);
  return !read || *read > state.passed_end;
}

bool MicrohttpdLoop::Retired(MHD_Connection* connection) const {
  Connection* state = Find(connection);
  return state == nullptr || state->retired;
}

MicrohttpdLoop::Connection* MicrohttpdLoop::Find(
    MHD_Connection* connection) const {
  auto it = connections_.find(connection);
  return it == connections_.end() ? nullptr : it->second;
}

// libmicrohttpd has no listening socket of its own, so a full table needs
// nothing of it to recover. It is told which sockets are ready: it reads
// (and writes) those only.
void MicrohttpdLoop::Run() {
  static const fd_set kNone = [] {
    fd_set none;
    FD_ZERO(&none);
    return none;
  }();
  MHD_run_from_select(daemon_, &ready_read_, &ready_write_, &kNone);
  FD_ZERO(&ready_read_);
  FD_ZERO(&ready_write_);
  ending_stream_ = false;
}

// The loop watches each connection for what libmicrohttpd wants of it,
// but for reading only where the gate has passed the head. A suspended
// connection is its suspender's to watch.
void MicrohttpdLoop::WatchConnections() {
  fd_set read, write, except;
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&except);
  MHD_socket max = 0;
  MHD_get_fdset2(daemon_, &read, &write, &except, &max, FD_SETSIZE);
  for (auto& [connection, state] : connections_) {
    if (state->suspended || !FitsFdSet(state->fd)) continue;
    int fd = state->fd;
    unsigned events =
        (FD_ISSET(fd, &read) && state->may_read ? EventLoop::kReadable : 0u) |
        (FD_ISSET(fd, &write) ? EventLoop::kWritable : 0u);
    if (events == state->watched) continue;
    if (events == 0) {
      loop_.Unwatch(fd);
    } else if (state->watched == 0) {
      loop_.Watch(fd, events, [this, fd](unsigned ready) {
        if (ready & (EventLoop::kReadable | EventLoop::kFailed)) {
          FD_SET(fd, &ready_read_);
        }
        if (ready & (EventLoop::kWritable | EventLoop::kFailed)) {
          FD_SET(fd, &ready_write_);
        }
        run_soon_ = true;
      });
    } else {
      loop_.Modify(fd, events);
    }
    state->watched = events;
  }
}

// libmicrohttpd says afresh each turn how long the loop may sleep; what
// is ready, and a resumed connection, want a run before the next wait.
void MicrohttpdLoop::BeforeWait() {
  // A resume during a run asks for another; a few rounds settle it.
  for (int round = 0; round < 4 && run_soon_; ++round) {
    run_soon_ = false;
    Run();
  }
  WatchConnections();
  MHD_UNSIGNED_LONG_LONG wait_ms = 0;
  if (run_soon_) {
    wait_ms = 0;
  } else if (MHD_get_timeout(daemon_, &wait_ms) != MHD_YES) {
    return;
  }
  run_soon_ = false;
  if (wait_ms > 3600 * 1000) wait_ms = 3600 * 1000;
  auto due = loop_.Now() + std::chrono::milliseconds(wait_ms);
  // An earlier timer already armed wakes us in time; it re-arms on firing.
  if (timer_armed_ && timer_due_ <= due) return;
  if (timer_armed_) loop_.Cancel(timer_);
  timer_armed_ = true;
  timer_due_ = due;
  timer_ = loop_.After(std::chrono::milliseconds(wait_ms), [this] {
    timer_armed_ = false;
    run_soon_ = true;
  });
}

// libmicrohttpd's own lines, but the note on a stream ended on purpose,
// and what it says while it closes connections the gate has ended (its
// reads find the end there, and its writes fail).
void MicrohttpdLoop::Log(void* self, const char* format, va_list arguments) {
  auto* mhd = static_cast<MicrohttpdLoop*>(self);
  if (mhd->retiring_ > 0) return;
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (mhd->ending_stream_ &&
      text.rfind("Closing connection (application error", 0) == 0) {
    mhd->ending_stream_ = false;
    return;
  }
  HubLogClientLine(std::string("http: ") + format, "http: " + text);
}

void MicrohttpdLoop::Notice(void* self, MHD_Connection* connection,
                            void** socket_context,
                            MHD_ConnectionNotificationCode code) {
  auto* mhd = static_cast<MicrohttpdLoop*>(self);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new Connection;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) state->fd = info->connect_fd;
    *socket_context = state;
    mhd->connections_[connection] = state;
    if (std::optional<ConnectionGate::Handed> handed =
            mhd->gate_.TakeHanded(state->fd)) {
      state->client_fd = handed->client_fd;
      state->passed_end = handed->passed.bytes;
      state->to_the_end = handed->passed.to_the_end;
      state->deadline = handed->due;
      mhd->by_client_[state->client_fd] = state;
      mhd->ArmSweep();
      mhd->ReadSoon(*state);
    }
    return;
  }
  auto* state = static_cast<Connection*>(*socket_context);
  if (state->watched != 0) mhd->loop_.Unwatch(state->fd);
  mhd->connections_.erase(connection);
  if (state->retired) --mhd->retiring_;
  if (!state->retired && state->client_fd >= 0) {
    mhd->by_client_.erase(state->client_fd);
    mhd->gate_.ServerEnded(state->client_fd);
  }
  delete state;
  *socket_context = nullptr;
}

void MicrohttpdLoop::ArmSweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  sweep_ = loop_.After(kSweepPeriod, [this] {
    sweep_armed_ = false;
    DropLateRequests();
  });
}

// The gate answers a late request itself (and retires the connection);
// the ones due are gathered first, since retiring changes the table.
void MicrohttpdLoop::DropLateRequests() {
  Clock::time_point now = loop_.Now();
  bool pending = false;
  std::vector<int> late;
  for (auto& [connection, state] : connections_) {
    if (!state->deadline) continue;
    if (*state->deadline > now) {
      pending = true;
      continue;
    }
    state->deadline.reset();
    late.push_back(state->client_fd);
  }
  for (int client_fd : late) gate_.Late(client_fd);
  if (pending) ArmSweep();
}
