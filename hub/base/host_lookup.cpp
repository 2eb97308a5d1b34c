#include "base/host_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

// Shared by the loop and the resolver's thread, which keeps it alive when
// the loop has stopped listening.
struct HostLookup::Pending {
  int pipe_fds[2] = {-1, -1};
  std::mutex mutex;
  Answer answer;

  ~Pending() {
    for (int fd : pipe_fds) {
      if (fd >= 0) close(fd);
    }
  }
};

namespace {

HostLookup::Answer Lookup(const std::string& host, int port) {
  HostLookup::Answer answer;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    answer.error = "cannot resolve " + host + ": " + gai_strerror(status);
    return answer;
  }
  for (addrinfo* each = found; each != nullptr; each = each->ai_next) {
    SocketAddress address;
    std::memcpy(&address.storage, each->ai_addr, each->ai_addrlen);
    address.length = each->ai_addrlen;
    answer.addresses.push_back(address);
  }
  freeaddrinfo(found);
  if (answer.addresses.empty()) answer.error = "cannot resolve " + host;
  return answer;
}

}  // namespace

void HostLookup::Start(const std::string& host, int port,
                       std::function<void(const Answer&)> done) {
  Cancel();
  done_ = std::move(done);
  auto pending = std::make_shared<Pending>();
  if (pipe2(pending->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string error = std::string("pipe: ") + std::strerror(errno);
    deferred_ = loop_.After(std::chrono::milliseconds(0), [this, error] {
      deferred_ = 0;
      Answer failed;
      failed.error = "cannot resolve: " + error;
      auto done = std::move(done_);
      done_ = nullptr;
      if (done) done(failed);
    });
    return;
  }
  pending_ = pending;
  loop_.Watch(pending->pipe_fds[0], EventLoop::kReadable,
              [this](unsigned) { Answered(); });
  std::thread([pending, host, port] {
    Answer answer = Lookup(host, port);
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->answer = std::move(answer);
    }
    char byte = 1;
    (void)!write(pending->pipe_fds[1], &byte, 1);
  }).detach();
}

void HostLookup::Cancel() {
  loop_.Cancel(deferred_);
  deferred_ = 0;
  if (pending_) {
    loop_.Unwatch(pending_->pipe_fds[0]);
    pending_.reset();
  }
  done_ = nullptr;
}

void HostLookup::Answered() {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    answer = std::move(pending_->answer);
  }
  loop_.Unwatch(pending_->pipe_fds[0]);
  pending_.reset();
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(answer);
}
