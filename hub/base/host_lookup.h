#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A host name looked up without blocking the loop: the resolver runs on a
// thread of its own, which may take seconds (a dead DNS server, an mDNS
// name), and the loop hears of the answer through a pipe. A lookup given up
// (Cancel, or the HostLookup gone) lets its thread run out unheard.
class HostLookup {
 public:
  struct Answer {
    std::vector<SocketAddress> addresses;  // in the resolver's order
    std::string error;  // when none: "cannot resolve NAME: <reason>"
  };

  explicit HostLookup(EventLoop& loop) : loop_(loop) {}
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  ~HostLookup() { Cancel(); }

  // Starts looking `host` up for `port`; `done` runs from the loop, never
  // inside Start. A lookup already running is given up first.
  void Start(const std::string& host, int port,
             std::function<void(const Answer&)> done);
  void Cancel();
  bool running() const { return pending_ != nullptr; }

 private:
  struct Pending;
  void Answered();

  EventLoop& loop_;
  std::shared_ptr<Pending> pending_;
  std::function<void(const Answer&)> done_;
  EventLoop::TimerId deferred_ = 0;
};
