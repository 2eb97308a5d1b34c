#include "fake_lampsrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

struct FakeLampsrv::Connection {
  int fd;
  std::string received;
  EventLoop::TimerId reply = 0;
};

FakeLampsrv::FakeLampsrv(EventLoop& loop, int port) : loop_(loop), port_(port) {
  Listen();
}

FakeLampsrv::~FakeLampsrv() {
  Refuse();
  while (!connections_.empty()) Close(connections_.begin()->first);
}

void FakeLampsrv::Listen() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener_, 5) != 0) {
    throw std::runtime_error("fake lampsrv cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  loop_.Watch(listener_, serving_ ? 0 : EventLoop::kReadable,
              [this](unsigned) { Accept(); });
}

void FakeLampsrv::Refuse() {
  if (listener_ < 0) return;
  loop_.Unwatch(listener_);
  close(listener_);
  listener_ = -1;
}

void FakeLampsrv::Accept() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  Connection* raw = connection.get();
  connections_[raw] = std::move(connection);
  if (++open_ > most_open) most_open = open_;
  if (one_at_a_time) {
    serving_ = raw;
    loop_.Modify(listener_, 0);
  }
  loop_.Watch(fd, EventLoop::kReadable, [this, raw](unsigned) {
    char piece[4096];
    ssize_t count = recv(raw->fd, piece, sizeof piece, 0);
    if (count <= 0) {
      Close(raw);
      return;
    }
    raw->received.append(piece, static_cast<size_t>(count));
    if (raw->received.back() == '\n') Received(raw);
  });
}

FakeLampsrv::Answer FakeLampsrv::BySettings(const std::string& request) const {
  Answer how;
  bool is_status = request == "STATUS";
  if (drop) {
    how.kind = Answer::Kind::kDrop;
  } else if (silent && !is_status && request.compare(0, 3, "LOA") != 0) {
    how.kind = Answer::Kind::kHang;
  } else if (!is_status) {
    how.delay = delay;
  }
  return how;
}

void FakeLampsrv::Received(Connection* connection) {
  loop_.Modify(connection->fd, 0);
  std::string request =
      connection->received.substr(0, connection->received.size() - 1);
  requests.push_back(request);
  if (request == "STATUS") ++statuses;
  if (heard) heard(request);
  Answer how = answer ? answer(request) : BySettings(request);
  if (how.kind == Answer::Kind::kHang) {
    Served(connection);
    return;
  }
  std::string text = how.kind == Answer::Kind::kText ? how.text : request;
  if (how.kind == Answer::Kind::kEcho && request.compare(0, 3, "LOA") == 0) {
    text = listing;
  } else if (how.kind == Answer::Kind::kEcho && request == "STATUS" &&
             knows_status) {
    text = !status.empty() ? status
           : frame_sent_   ? "OK last frame sent\n"
                           : "OK no frame sent yet\n";
  } else if (request != "STATUS") {
    frame_sent_ = true;
  }
  bool drop_it = how.kind == Answer::Kind::kDrop;
  connection->reply = loop_.After(how.delay, [this, connection, text, drop_it] {
    connection->reply = 0;
    if (!drop_it)
      (void)!send(connection->fd, text.data(), text.size(), MSG_NOSIGNAL);
    Close(connection);
  });
}

// The connection no longer holds the next one up.
void FakeLampsrv::Served(Connection* connection) {
  if (connection != serving_) return;
  serving_ = nullptr;
  if (listener_ >= 0) loop_.Modify(listener_, EventLoop::kReadable);
}

void FakeLampsrv::Close(Connection* connection) {
  Served(connection);
  loop_.Cancel(connection->reply);
  loop_.Unwatch(connection->fd);
  close(connection->fd);
  --open_;
  connections_.erase(connection);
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
