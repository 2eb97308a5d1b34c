#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"

// lampsrv's side of its protocol on 127.0.0.1, served from the test's own
// event loop: each connection gives one request (the bytes up to the line
// feed), answered with the echo, the listing for LOAD or the status line
// for STATUS, then closed.
class FakeLampsrv {
 public:
  struct Answer {
    enum class Kind { kEcho, kText, kDrop, kHang } kind = Kind::kEcho;
    std::chrono::milliseconds delay{0};
    std::string text;  // kText
  };

  explicit FakeLampsrv(EventLoop& loop);
  ~FakeLampsrv();

  int port() const { return port_; }
  // Stops listening: connections are refused. Listen() starts again, on
  // the same port.
  void Refuse();
  void Listen();

  std::string listing;
  // STATUS's answer: "OK no frame sent yet\n" or "OK last frame sent\n"
  // while this is empty, else this ("FAIL lampsrv: cannot open ...\n").
  std::string status;
  bool knows_status = true;  // false: echoes STATUS, as lampsrv before it
  // How each request is answered; echo at once by default.
  std::function<Answer(const std::string& request)> answer;
  std::vector<std::string> requests;  // in arrival order
  int most_open = 0;                  // the most connections open at once

 private:
  struct Connection;
  void Accept();
  void Received(Connection* connection);
  void Close(Connection* connection);

  EventLoop& loop_;
  int listener_ = -1;
  int port_ = 0;
  int open_ = 0;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
  bool frame_sent_ = false;
};
