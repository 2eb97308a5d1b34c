#include "http/connection_gate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/host_port.h"
#include "base/net_address.h"
#include "http/answers.h"
#include "http/head_check.h"
#include "http/peer_address.h"

namespace {

// One address gets an eighth of the connections, so a few devices cannot
// fill the table between them. The ingress listener's one peer carries
// every Home Assistant user and is not bounded by this.
constexpr unsigned kMaxConnectionsPerAddress = 32;
// A request must arrive whole within this, from the accept or from the
// answer before it.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Enough for any head the server takes (an 8 KiB URL, a 16 KiB header),
// small enough that every socket's receive buffer holds it.
constexpr std::size_t kHeadWindow = 32 * 1024;
// After a refusal, what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection before the client
// has read the answer. A client that took more than 5 s over its request
// is given less of it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLateLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
// New connections taken from the listening socket in one turn of the loop.
constexpr int kAcceptsPerTurn = 64;

constexpr unsigned kRequestTimeout = 408;
constexpr const char* kLateMessage =
    "The request did not arrive whole within 5 s.";
static_assert(kRequestDeadline == std::chrono::seconds(5),
              "kLateMessage names the deadline");

// "127.0.0.1:8081" or "[::1]:8081" (checked by the options already) to a
// socket address.
bool ParseListenAddress(const std::string& text, sockaddr_storage* address,
                        socklen_t* length) {
  std::string host;
  int port = 0;
  return SplitHostPort(text, &host, &port) &&
         NumericSocketAddress(host, port, address, length);
}

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

int PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

ConnectionGate::ConnectionGate(EventLoop& loop, Settings settings,
                               AddressTally& refused_peers,
                               AddressTally& slow_requests)
    : loop_(loop),
      settings_(std::move(settings)),
      refused_peers_(refused_peers),
      slow_requests_(slow_requests),
      head_window_(kHeadWindow) {}

ConnectionGate::~ConnectionGate() { Stop(); }

bool ConnectionGate::Listen(std::string* error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!ParseListenAddress(settings_.address_option, &address, &length)) {
    *error = settings_.where +
             ": give ADDR:PORT with an IP address, such as 127.0.0.1:8081 "
             "or [::1]:8081";
    return false;
  }
  bool ipv6 = address.ss_family == AF_INET6;
  int fd = socket(ipv6 ? AF_INET6 : AF_INET,
                  SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  sockaddr_storage bound;
  socklen_t bound_length = sizeof bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) !=
          0) {
    if (fd >= 0) close(fd);
    *error = "cannot listen on " + settings_.address_option +
             " (in use, or not an address of this machine)";
    return false;
  }
  listen_fd_ = fd;
  port_ = PortOf(bound);
  return true;
}

void ConnectionGate::Start(Server& server) {
  server_ = &server;
  WatchListener();
}

// The server's duplicates are the server's to close; a request it still
// answers reaches the client through them. Where it has nothing to answer
// its side ends now.
void ConnectionGate::Stop() {
  if (clock_armed_) loop_.Cancel(clock_);
  clock_armed_ = false;
  while (!connections_.empty()) {
    Connection& connection = connections_.begin()->second;
    if (connection.stage == Connection::Stage::kServed) {
      connection.in_server = false;
    }
    Close(connection.fd);
  }
  if (listen_fd_ < 0) return;
  if (accepting_) loop_.Unwatch(listen_fd_);
  accepting_ = false;
  close(listen_fd_);
  listen_fd_ = -1;
}

// The listening socket is watched while there is room for one more
// connection.
void ConnectionGate::WatchListener() {
  bool room = open_ < settings_.max_connections;
  if (room == accepting_ || listen_fd_ < 0 || server_ == nullptr) return;
  accepting_ = room;
  if (!room) {
    loop_.Unwatch(listen_fd_);
    return;
  }
  loop_.Watch(listen_fd_, EventLoop::kReadable, [this](unsigned) { Accept(); });
}

void ConnectionGate::Accept() {
  for (int round = 0;
       round < kAcceptsPerTurn && open_ < settings_.max_connections; ++round) {
    Connection arrived;
    arrived.peer_length = sizeof arrived.peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&arrived.peer),
                     &arrived.peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;  // none left (or a client gone before its accept)
    arrived.fd = fd;
    if (!Admit(arrived)) {
      close(fd);
      continue;
    }
    Connection& connection =
        connections_.emplace(fd, std::move(arrived)).first->second;
    AwaitHead(connection);
    Examine(fd, false);
  }
  WatchListener();
}

// Counts the new connection in, or says it is to be closed at once.
bool ConnectionGate::Admit(Connection& arrived) {
  const auto* peer = reinterpret_cast<const sockaddr*>(&arrived.peer);
  arrived.key = PeerKey(peer);
  // The ingress listener's one peer carries every Home Assistant user;
  // anyone else is closed at once.
  if (settings_.ingress && AddressText(peer) != settings_.ingress_peer) {
    refused_peers_.Count(AddressText(peer));
    return false;
  }
  unsigned& from_key = open_by_key_[arrived.key];
  if (!settings_.ingress && from_key >= kMaxConnectionsPerAddress) {
    return false;
  }
  ++from_key;
  ++open_;
  return true;
}

// The next request's head is due from now; the loop wakes when its bytes
// come (or the client's end).
void ConnectionGate::AwaitHead(Connection& connection) {
  int fd = connection.fd;
  connection.stage = Connection::Stage::kHead;
  connection.seen = 0;
  connection.refused_after.reset();
  connection.due = loop_.Now() + kRequestDeadline;
  WakeBy(connection.due);
  loop_.Watch(fd, EventLoop::kReadable,
              [this, fd](unsigned) { Examine(fd, true); });
}

// The head of the request awaited, looked at without taking it from the
// socket. Until it is whole the socket's low-water mark is one byte above
// what has arrived, so the loop wakes for new bytes only, or for the
// client's end.
void ConnectionGate::Examine(int fd, bool woken) {
  Connection* connection = Find(fd);
  if (connection == nullptr || connection->stage != Connection::Stage::kHead) {
    return;
  }
  ssize_t got = recv(fd, head_window_.data(), head_window_.size(), MSG_PEEK);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    Close(fd);  // the client went away
    return;
  }
  std::size_t have = got < 0 ? 0 : static_cast<std::size_t>(got);
  // Woken with nothing new: the client has shut its side (or failed)
  // before its head was whole.
  if (woken && have <= connection->seen) {
    Close(fd);
    return;
  }
  connection->seen = have;
  std::string_view data(head_window_.data(), have);
  HeadVerdict verdict = CheckRequestHead(data, have == head_window_.size());
  switch (verdict.kind) {
    case HeadVerdict::Kind::kPass:
      Pass(*connection, Plus(verdict.head_bytes, verdict.body_bytes),
           verdict.chunked, have);
      return;
    case HeadVerdict::Kind::kRefuse:
      Answer(*connection, verdict.status, verdict.message, kLinger);
      return;
    case HeadVerdict::Kind::kIncomplete:
      break;
  }
  SetLowWater(*connection, static_cast<int>(have) + 1);
}

// The server may read the request. Bytes beyond it already in the socket
// are a request sent before this one's answer; the server reads them with
// it, so the connection ends after that answer, and a head refused among
// them is answered then.
void ConnectionGate::Pass(Connection& connection, std::uint64_t bytes,
                          bool to_the_end, std::size_t have) {
  int fd = connection.fd;
  loop_.Unwatch(fd);
  SetLowWater(connection, 1);
  connection.stage = Connection::Stage::kServed;
  if (!to_the_end && have > bytes) {
    HeadVerdict next = CheckRequestHead(
        std::string_view(head_window_.data() + bytes, have - bytes), false);
    if (next.kind == HeadVerdict::Kind::kRefuse) {
      connection.refused_after.emplace(next.status, next.message);
    }
  }
  Passed passed{bytes, to_the_end};
  if (connection.in_server) {
    server_->Release(fd, passed, connection.due);
    return;
  }
  int served = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (served < 0) {
    Close(fd);
    return;
  }
  connection.in_server = true;
  // The server asks for this as soon as it has the connection.
  handed_[served] = Handed{connection.due, connection.key, fd, passed};
  sockaddr_storage peer = connection.peer;
  socklen_t peer_length = connection.peer_length;
  if (!server_->Take(served, reinterpret_cast<sockaddr*>(&peer), peer_length)) {
    handed_.erase(served);
    connection.in_server = false;
    Close(fd);
  }
}

// Answered here in JSON and closed: libmicrohttpd would answer in its own
// HTML page, or not at all.
void ConnectionGate::Answer(Connection& connection, unsigned status,
                            const char* message, std::chrono::seconds linger) {
  if (connection.in_server) server_->Retire(connection.fd);
  connection.in_server = false;
  std::string answer = RawErrorAnswer(status, message, settings_.ingress);
  // The socket's send buffer is empty between requests, and takes these
  // few hundred bytes at once.
  send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  Linger(connection, linger);
}

// The server's last answer is all in the socket; the client is told the
// connection ends once it has read it.
void ConnectionGate::EndAfterServer(Connection& connection) {
  connection.in_server = false;
  Linger(connection, kLinger);
}

// What the client still sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the
// answer.
void ConnectionGate::Linger(Connection& connection,
                            std::chrono::seconds linger) {
  int fd = connection.fd;
  shutdown(fd, SHUT_WR);
  SetLowWater(connection, 1);
  connection.stage = Connection::Stage::kLingering;
  connection.due = loop_.Now() + linger;
  WakeBy(connection.due);
  loop_.Watch(fd, EventLoop::kReadable,
              [this, fd](unsigned) { DropLingered(fd); });
  DropLingered(fd);
}

void ConnectionGate::DropLingered(int fd) {
  Connection* connection = Find(fd);
  if (connection == nullptr) return;
  ssize_t got = recv(fd, head_window_.data(), head_window_.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got > 0) {
    connection->drained += static_cast<std::size_t>(got);
    if (connection->drained <= kMaxLingerBytes) return;
  }
  Close(fd);
}

// A head still awaited at its deadline: a request begun is answered 408,
// an idle connection closed.
void ConnectionGate::TimeOut(int fd) {
  Connection* connection = Find(fd);
  if (connection == nullptr) return;
  slow_requests_.Count(connection->key);
  if (connection->seen > 0) {
    Answer(*connection, kRequestTimeout, kLateMessage, kLateLinger);
  } else {
    Close(fd);
  }
}

void ConnectionGate::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  if (connection.in_server) server_->Retire(fd);
  loop_.Unwatch(fd);
  // Unread bytes would make the close a reset.
  recv(fd, head_window_.data(), head_window_.size(), MSG_DONTWAIT);
  close(fd);
  std::string key = connection.key;
  connections_.erase(it);
  auto counted = open_by_key_.find(key);
  if (counted != open_by_key_.end() && --counted->second == 0) {
    open_by_key_.erase(counted);
  }
  if (open_ > 0) --open_;
  WatchListener();
}

// One timer for all the connections, due when the first of them is: a
// request's head, and a lingering connection, each have their time. A timer
// already due earlier does; it looks for the next when it fires.
void ConnectionGate::WakeBy(Clock::time_point due) {
  if (clock_armed_ && clock_due_ <= due) return;
  if (clock_armed_) loop_.Cancel(clock_);
  clock_armed_ = true;
  clock_due_ = due;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - loop_.Now());
  clock_ = loop_.After(std::max(wait, std::chrono::milliseconds(0)), [this] {
    clock_armed_ = false;
    Tick();
  });
}

void ConnectionGate::Tick() {
  Clock::time_point now = loop_.Now();
  std::vector<int> due;
  for (const auto& [fd, connection] : connections_) {
    if (connection.stage != Connection::Stage::kServed &&
        connection.due <= now) {
      due.push_back(fd);
    }
  }
  for (int fd : due) {
    Connection* connection = Find(fd);
    if (connection == nullptr) continue;
    if (connection->stage == Connection::Stage::kHead) {
      TimeOut(fd);
    } else if (connection->stage == Connection::Stage::kLingering) {
      Close(fd);
    }
  }
  std::optional<Clock::time_point> next;
  for (const auto& [fd, connection] : connections_) {
    if (connection.stage != Connection::Stage::kServed &&
        (!next || connection.due < *next)) {
      next = connection.due;
    }
  }
  if (next) WakeBy(*next);
}

void ConnectionGate::SetLowWater(Connection& connection, int bytes) {
  if (connection.low_water == bytes) return;
  connection.low_water = bytes;
  setsockopt(connection.fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

ConnectionGate::Connection* ConnectionGate::Find(int fd) {
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : &it->second;
}

std::optional<ConnectionGate::Handed> ConnectionGate::TakeHanded(
    int served_fd) {
  auto it = handed_.find(served_fd);
  if (it == handed_.end()) return std::nullopt;
  Handed handed = std::move(it->second);
  handed_.erase(it);
  return handed;
}

ConnectionGate::Connection* ConnectionGate::Served(int client_fd) {
  Connection* connection = Find(client_fd);
  return connection != nullptr &&
                 connection->stage == Connection::Stage::kServed
             ? connection
             : nullptr;
}

void ConnectionGate::Answered(int client_fd) {
  if (Connection* connection = Served(client_fd)) AwaitHead(*connection);
}

void ConnectionGate::CannotFollow(int client_fd) {
  Connection* connection = Served(client_fd);
  if (connection == nullptr) return;
  server_->Retire(client_fd);
  connection->in_server = false;
  if (connection->refused_after) {
    auto [status, message] = *connection->refused_after;
    Answer(*connection, status, message, kLinger);
  } else {
    EndAfterServer(*connection);
  }
}

void ConnectionGate::Late(int client_fd) {
  Connection* connection = Served(client_fd);
  if (connection == nullptr) return;
  slow_requests_.Count(connection->key);
  Answer(*connection, kRequestTimeout, kLateMessage, kLateLinger);
}

void ConnectionGate::ServerEnded(int client_fd) {
  Connection* connection = Find(client_fd);
  if (connection == nullptr ||
      connection->stage == Connection::Stage::kLingering) {
    return;
  }
  loop_.Unwatch(client_fd);
  EndAfterServer(*connection);
}
