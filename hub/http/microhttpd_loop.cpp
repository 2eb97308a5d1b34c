#include "http/microhttpd_loop.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/peer_address.h"
#include "log.h"

namespace {

using Clock = EventLoop::Clock;

constexpr unsigned kIdleSeconds = 10;
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kSweepPeriod = std::chrono::milliseconds(500);
// Room for a request's header and the answer. Large enough that an
// oversized URL or header (up to about 100 KB) is read to its end and
// refused in JSON; the pool's pages are touched only as used.
constexpr std::size_t kConnectionMemory = 128 * 1024;

// The client as the per-address limits count it (PeerKey).
std::string ClientKey(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return PeerKey(info == nullptr ? nullptr : info->client_addr);
}

}  // namespace

MicrohttpdLoop::MicrohttpdLoop(EventLoop& loop, ConnectionGate& gate,
                               AddressTally& slow_requests)
    : loop_(loop), gate_(gate), slow_requests_(slow_requests) {}

MicrohttpdLoop::~MicrohttpdLoop() { Stop(); }

bool MicrohttpdLoop::Start(unsigned max_connections,
                           const RequestHooks& hooks) {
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
  if (daemon_ == nullptr) return false;
  FD_ZERO(&ready_read_);
  FD_ZERO(&ready_write_);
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
  MHD_run(daemon_);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

bool MicrohttpdLoop::Add(int fd, const sockaddr* peer, socklen_t peer_length) {
  // libmicrohttpd closes the socket when it cannot take it.
  bool added = MHD_add_connection(daemon_, fd, peer, peer_length) == MHD_YES;
  run_soon_ = true;
  return added;
}

void MicrohttpdLoop::Suspend(MHD_Connection* connection) {
  MHD_suspend_connection(connection);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second->suspended = true;
  if (it->second->watched != 0) loop_.Unwatch(it->second->fd);
  it->second->watched = 0;
}

void MicrohttpdLoop::Resume(MHD_Connection* connection) {
  MHD_resume_connection(connection);
  auto it = connections_.find(connection);
  if (it != connections_.end()) it->second->suspended = false;
  run_soon_ = true;
}

// libmicrohttpd has no listening socket of its own, so a full table needs
// nothing of it to recover.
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

void MicrohttpdLoop::WatchConnections() {
  fd_set read, write, except;
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&except);
  MHD_socket max = 0;
  MHD_get_fdset2(daemon_, &read, &write, &except, &max, FD_SETSIZE);
  for (auto& [connection, state] : connections_) {
    if (state->suspended || state->fd < 0) continue;
    unsigned events = (FD_ISSET(state->fd, &read) ? EventLoop::kReadable : 0u) |
                      (FD_ISSET(state->fd, &write) ? EventLoop::kWritable : 0u);
    if (events == state->watched) continue;
    int fd = state->fd;
    if (events == 0) {
      loop_.Unwatch(fd);
    } else if (state->watched == 0) {
      loop_.Watch(fd, events, [this, fd](unsigned ready) {
        if (ready & (EventLoop::kReadable | EventLoop::kFailed)) FD_SET(fd, &ready_read_);
        if (ready & (EventLoop::kWritable | EventLoop::kFailed)) FD_SET(fd, &ready_write_);
        run_soon_ = true;
      });
    } else {
      loop_.Modify(fd, events);
    }
    state->watched = events;
  }
}

// libmicrohttpd says afresh each turn how long the loop may sleep; a
// resumed connection wants a run before the next wait.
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
    Run();
  });
}

// libmicrohttpd's own lines, but the note on a stream ended on purpose.
void MicrohttpdLoop::Log(void* self, const char* format, va_list arguments) {
  char line[512];
  vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto* mhd = static_cast<MicrohttpdLoop*>(self);
  if (mhd->ending_stream_ &&
      text.rfind("Closing connection (application error", 0) == 0) {
    mhd->ending_stream_ = false;
    return;
  }
  HubLog("http: " + text);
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
    // The request's deadline runs from the accept.
    Clock::time_point accepted = mhd->loop_.Now();
    if (std::optional<ConnectionGate::Handed> handed =
            mhd->gate_.TakeHanded(state->fd)) {
      accepted = handed->accepted;
      state->key = handed->key;
    }
    *socket_context = state;
    mhd->connections_[connection] = state;
    mhd->SetDeadline(connection, accepted + kRequestDeadline);
    return;
  }
  auto* state = static_cast<Connection*>(*socket_context);
  if (state->watched != 0) mhd->loop_.Unwatch(state->fd);
  mhd->connections_.erase(connection);
  mhd->gate_.Forget(state->key);
  delete state;
  *socket_context = nullptr;
}

void MicrohttpdLoop::SetDeadline(
    MHD_Connection* connection,
    std::optional<EventLoop::Clock::time_point> deadline) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second->deadline = deadline;
  if (deadline) ArmSweep();
}

void MicrohttpdLoop::RequestDueFromNow(MHD_Connection* connection) {
  SetDeadline(connection, loop_.Now() + kRequestDeadline);
}

void MicrohttpdLoop::ArmSweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  sweep_ = loop_.After(kSweepPeriod, [this] {
    sweep_armed_ = false;
    DropLateRequests();
  });
}

void MicrohttpdLoop::DropLateRequests() {
  Clock::time_point now = loop_.Now();
  bool pending = false;
  for (auto& [connection, state] : connections_) {
    if (!state->deadline || state->shut) continue;
    if (*state->deadline > now) {
      pending = true;
      continue;
    }
    state->shut = true;
    state->deadline.reset();
    slow_requests_.Count(ClientKey(connection));
    if (state->fd >= 0) shutdown(state->fd, SHUT_RDWR);
    run_soon_ = true;
  }
  if (pending) ArmSweep();
}
