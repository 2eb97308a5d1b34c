#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "core/lampsrv_channel.h"

// The hub's side of lampsrv's TCP protocol, without blocking the loop: one
// request per connection (connect, send the text and a line feed, read the
// reply until lampsrv closes the connection), one request at a time.
class LampsrvLink : public LampsrvChannel {
 public:
  LampsrvLink(EventLoop& loop, std::string host, int port);
  ~LampsrvLink();  // drops a request in flight without calling its `done`
  LampsrvLink(const LampsrvLink&) = delete;
  LampsrvLink& operator=(const LampsrvLink&) = delete;

  void Send(const std::string& request, Timing timing,
            std::function<void(const Reply&)> done,
            std::function<void()> late = nullptr) override;
  bool busy() const override;
  std::string address() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
