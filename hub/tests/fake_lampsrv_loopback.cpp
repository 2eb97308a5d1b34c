// The stand-in served over 127.0.0.1 from an event loop, and on a thread
// of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "fake_lampsrv.h"

struct FakeLampsrv::Loopback {
  struct Connection {
    int fd;
    std::string received;
    EventLoop::TimerId reply = 0;
  };

  Loopback(EventLoop& loop, FakeLampsrv& rules) : loop(loop), rules(rules) {}
  ~Loopback() {
    Refuse();
    while (!connections.empty()) Close(connections.begin()->first, false);
  }

  void Listen();
  void Refuse();
  void Accept();
  void Received(Connection* connection);
  void Served(Connection* connection);
  void Close(Connection* connection, bool reset);

  EventLoop& loop;
  FakeLampsrv& rules;
  int listener = -1;
  std::map<Connection*, std::unique_ptr<Connection>> connections;
  Connection* serving = nullptr;  // one_at_a_time: the one being served
};

FakeLampsrv::FakeLampsrv() = default;

FakeLampsrv::FakeLampsrv(EventLoop& loop, int port)
    : loopback_(std::make_unique<Loopback>(loop, *this)), port_(port) {
  Listen();
}

FakeLampsrv::~FakeLampsrv() = default;

void FakeLampsrv::Listen() {
  refusing_ = false;
  if (loopback_) loopback_->Listen();
}

void FakeLampsrv::Refuse() {
  refusing_ = true;
  if (loopback_) loopback_->Refuse();
}

void FakeLampsrv::Loopback::Listen() {
  if (listener >= 0) return;
  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(rules.port_));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener, 5) != 0) {
    throw std::runtime_error("fake lampsrv cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  rules.port_ = ntohs(address.sin_port);
  loop.Watch(listener, serving ? 0 : EventLoop::kReadable,
             [this](unsigned) { Accept(); });
}

void FakeLampsrv::Loopback::Refuse() {
  if (listener < 0) return;
  loop.Unwatch(listener);
  close(listener);
  listener = -1;
}

void FakeLampsrv::Loopback::Accept() {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  Connection* raw = connection.get();
  connections[raw] = std::move(connection);
  rules.Opened();
  if (rules.one_at_a_time) {
    serving = raw;
    loop.Modify(listener, 0);
  }
  loop.Watch(fd, EventLoop::kReadable, [this, raw](unsigned) {
    char piece[4096];
    ssize_t count = recv(raw->fd, piece, sizeof piece, 0);
    if (count <= 0) {
      Close(raw, false);
      return;
    }
    raw->received.append(piece, static_cast<size_t>(count));
    if (raw->received.back() == '\n') Received(raw);
  });
}

void FakeLampsrv::Loopback::Received(Connection* connection) {
  loop.Modify(connection->fd, 0);
  Verdict verdict = rules.Take(
      connection->received.substr(0, connection->received.size() - 1));
  using Kind = Answer::Kind;
  if (verdict.kind == Kind::kHang) {
    Served(connection);
    return;
  }
  // A connection taken cannot be refused any more: the nearest is a reset.
  bool reset = verdict.kind == Kind::kReset || verdict.kind == Kind::kRefuse;
  bool reply = !reset && verdict.kind != Kind::kDrop;
  connection->reply = loop.After(
      verdict.delay, [this, connection, text = verdict.text, reply, reset] {
        connection->reply = 0;
        if (reply) {
          (void)!send(connection->fd, text.data(), text.size(), MSG_NOSIGNAL);
        }
        Close(connection, reset);
      });
}

// The connection no longer holds the next one up.
void FakeLampsrv::Loopback::Served(Connection* connection) {
  if (connection != serving) return;
  serving = nullptr;
  if (listener >= 0) loop.Modify(listener, EventLoop::kReadable);
}

void FakeLampsrv::Loopback::Close(Connection* connection, bool reset) {
  Served(connection);
  loop.Cancel(connection->reply);
  loop.Unwatch(connection->fd);
  if (reset) {
    // Closed at once with what is unsent dropped: the peer reads a reset.
    linger now{1, 0};
    setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  close(connection->fd);
  rules.Closed();
  connections.erase(connection);
}

FakeLampsrvThread::FakeLampsrvThread(
    const std::function<void(FakeLampsrv&)>& setup)
    : lampsrv_(std::make_unique<FakeLampsrv>(loop_)) {
  if (setup) setup(*lampsrv_);
  port_ = lampsrv_->port();
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake lampsrv cannot make its pipe");
  }
  loop_.Watch(wake_[0], EventLoop::kReadable,
              [this](unsigned) { loop_.Stop(); });
  thread_ = std::thread([this] { loop_.Run(); });
}

FakeLampsrvThread::~FakeLampsrvThread() {
  (void)!write(wake_[1], "", 1);
  thread_.join();
  lampsrv_.reset();
  loop_.Unwatch(wake_[0]);
  close(wake_[0]);
  close(wake_[1]);
}
