#include "http/connection_gate.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/host_port.h"
#include "http/answers.h"
#include "http/head_check.h"
#include "http/peer_address.h"
#include "base/net_address.h"

namespace {

// One address gets an eighth of the connections, so a few devices cannot
// fill the table between them. The ingress listener's one peer carries
// every Home Assistant user and is not bounded by this.
constexpr unsigned kMaxConnectionsPerAddress = 32;
// A request must arrive whole within this; the gate closes a connection
// whose first head has not passed by then.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Enough for any header the server takes (16 KiB), small enough that
// every socket's receive buffer holds it.
constexpr std::size_t kHeadWindow = 32 * 1024;
// After a refusal, what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection before the client
// has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
// New connections taken from the listening socket in one turn of the loop.
constexpr int kAcceptsPerTurn = 64;

std::chrono::milliseconds Ms(std::chrono::seconds seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
}

void SetLowWater(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// "127.0.0.1:8081" or "[::1]:8081" (checked by the options already) to a
// socket address.
bool ParseListenAddress(const std::string& text, sockaddr_storage* address,
                        socklen_t* length) {
  std::string host;
  int port = 0;
  return SplitHostPort(text, &host, &port) &&
         NumericSocketAddress(host, port, address, length);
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

void ConnectionGate::Start(HandOver hand_over) {
  hand_over_ = std::move(hand_over);
  WatchListener();
}

void ConnectionGate::Stop() {
  while (!incoming_.empty()) Close(incoming_.begin()->first);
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
  if (room == accepting_ || listen_fd_ < 0 || !hand_over_) return;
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
    Incoming arrived;
    arrived.peer_length = sizeof arrived.peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&arrived.peer),
                     &arrived.peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;  // none left (or a client gone before its accept)
    arrived.fd = fd;
    if (!Admit(arrived)) {
      close(fd);
      continue;
    }
    arrived.accepted = loop_.Now();
    arrived.timer = loop_.After(Ms(kRequestDeadline), [this, fd] {
      auto it = incoming_.find(fd);
      if (it == incoming_.end()) return;
      it->second.timer = 0;
      if (!it->second.lingering) slow_requests_.Count(it->second.key);
      Close(fd);
    });
    incoming_.emplace(fd, std::move(arrived));
    Examine(fd, false);
  }
  WatchListener();
}

// Counts the new connection in, or says it is to be closed at once.
bool ConnectionGate::Admit(Incoming& arrived) {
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

// A new connection's first request head, looked at without taking it from
// the socket. Until it is whole the socket's low-water mark is one byte
// above what has arrived, so the loop wakes for new bytes only, or for the
// client's end.
void ConnectionGate::Examine(int fd, bool woken) {
  auto it = incoming_.find(fd);
  if (it == incoming_.end()) return;
  Incoming& arrived = it->second;
  ssize_t got = recv(fd, head_window_.data(), head_window_.size(), MSG_PEEK);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    Close(fd);  // the client went away
    return;
  }
  std::size_t have = got < 0 ? 0 : static_cast<std::size_t>(got);
  // Woken with nothing new: the client has shut its side (or failed)
  // before its head was whole.
  if (woken && have <= arrived.seen) {
    Close(fd);
    return;
  }
  arrived.seen = have;
  HeadVerdict verdict = CheckRequestHead(
      std::string_view(head_window_.data(), have), have == head_window_.size());
  switch (verdict.kind) {
    case HeadVerdict::Kind::kPass:
      Pass(arrived);
      return;
    case HeadVerdict::Kind::kRefuse:
      Refuse(arrived, verdict.status, verdict.message);
      return;
    case HeadVerdict::Kind::kIncomplete:
      break;
  }
  SetLowWater(fd, static_cast<int>(have) + 1);
  loop_.Watch(fd, EventLoop::kReadable,
              [this, fd](unsigned) { Examine(fd, true); });
}

void ConnectionGate::Pass(Incoming& arrived) {
  int fd = arrived.fd;
  loop_.Unwatch(fd);
  loop_.Cancel(arrived.timer);
  SetLowWater(fd, 1);
  sockaddr_storage peer = arrived.peer;
  socklen_t peer_length = arrived.peer_length;
  std::string key = arrived.key;
  // The taker asks for this as soon as it has the connection.
  handed_[fd] = Handed{arrived.accepted, key};
  incoming_.erase(fd);
  if (!hand_over_(fd, reinterpret_cast<sockaddr*>(&peer), peer_length)) {
    if (handed_.erase(fd) > 0) Forget(key);
  }
}

// Answered here in JSON and closed: libmicrohttpd would answer in its own
// HTML page.
void ConnectionGate::Refuse(Incoming& arrived, unsigned status,
                            const char* message) {
  int fd = arrived.fd;
  std::string answer = RawErrorAnswer(status, message, settings_.ingress);
  SetLowWater(fd, 1);
  // A fresh socket's send buffer takes these few hundred bytes at once.
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  arrived.lingering = true;
  loop_.Cancel(arrived.timer);
  arrived.timer = loop_.After(Ms(kLinger), [this, fd] {
    auto it = incoming_.find(fd);
    if (it == incoming_.end()) return;
    it->second.timer = 0;
    Close(fd);
  });
  loop_.Watch(fd, EventLoop::kReadable, [this, fd](unsigned) { Linger(fd); });
  Linger(fd);
}

void ConnectionGate::Linger(int fd) {
  auto it = incoming_.find(fd);
  if (it == incoming_.end()) return;
  ssize_t got = recv(fd, head_window_.data(), head_window_.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got > 0) {
    it->second.drained += static_cast<std::size_t>(got);
    if (it->second.drained <= kMaxLingerBytes) return;
  }
  Close(fd);
}

void ConnectionGate::Close(int fd) {
  auto it = incoming_.find(fd);
  if (it == incoming_.end()) return;
  loop_.Unwatch(fd);
  if (it->second.timer != 0) loop_.Cancel(it->second.timer);
  // Unread bytes would make the close a reset.
  recv(fd, head_window_.data(), head_window_.size(), MSG_DONTWAIT);
  close(fd);
  std::string key = it->second.key;
  incoming_.erase(it);
  Forget(key);
}

std::optional<ConnectionGate::Handed> ConnectionGate::TakeHanded(int fd) {
  auto it = handed_.find(fd);
  if (it == handed_.end()) return std::nullopt;
  Handed handed = std::move(it->second);
  handed_.erase(it);
  return handed;
}

void ConnectionGate::Forget(const std::string& key) {
  auto it = open_by_key_.find(key);
  if (it != open_by_key_.end() && --it->second == 0) open_by_key_.erase(it);
  if (open_ > 0) --open_;
  WatchListener();
}
