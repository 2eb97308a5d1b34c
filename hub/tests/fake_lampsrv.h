#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"

// lampsrv's side of its protocol on 127.0.0.1, served from the test's own
// event loop: each connection gives one request (the bytes up to the line
// feed), answered with the echo, the listing for LOAD or the status line
// for STATUS, then closed. The one stand-in for lampsrv: the hub's unit
// tests drive it directly, the benchmarks run it on a thread of their own
// (FakeLampsrvThread) and the process tests through lampsrv-stand-in.
class FakeLampsrv {
 public:
  struct Answer {
    enum class Kind { kEcho, kText, kDrop, kHang } kind = Kind::kEcho;
    std::chrono::milliseconds delay{0};
    std::string text;  // kText
  };

  // Listens on `port`, or on one the system picks for 0.
  explicit FakeLampsrv(EventLoop& loop, int port = 0);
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
  // How each request is answered; while unset, by the settings below.
  std::function<Answer(const std::string& request)> answer;
  // Each answer but STATUS's waits this long (a frame on the air).
  std::chrono::milliseconds delay{0};
  // Every request, STATUS too, is closed unanswered.
  bool drop = false;
  // A command (not LOAD, not STATUS) is taken and never answered, its
  // connection left open.
  bool silent = false;
  // As lampsrv serves: the next connection is accepted only once this one
  // is answered (one taken and never answered does not hold the rest up).
  bool one_at_a_time = false;
  // Called as each request arrives, before it is answered.
  std::function<void(const std::string& request)> heard;
  std::vector<std::string> requests;  // in arrival order, STATUS too
  int statuses = 0;                   // the STATUS requests among them
  int most_open = 0;                  // the most connections open at once

 private:
  struct Connection;
  void Accept();
  void Received(Connection* connection);
  Answer BySettings(const std::string& request) const;
  void Close(Connection* connection);
  void Served(Connection* connection);

  EventLoop& loop_;
  int listener_ = -1;
  int port_ = 0;
  int open_ = 0;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
  Connection* serving_ = nullptr;  // one_at_a_time: the one being served
  bool frame_sent_ = false;
};

// A FakeLampsrv on a thread with its own event loop, for a program whose
// own thread blocks (a benchmark). `setup` runs here, before the thread
// starts; the stand-in's callbacks then run on its thread.
class FakeLampsrvThread {
 public:
  explicit FakeLampsrvThread(
      const std::function<void(FakeLampsrv&)>& setup = nullptr);
  ~FakeLampsrvThread();
  FakeLampsrvThread(const FakeLampsrvThread&) = delete;
  FakeLampsrvThread& operator=(const FakeLampsrvThread&) = delete;

  int port() const { return port_; }

 private:
  EventLoop loop_;
  std::unique_ptr<FakeLampsrv> lampsrv_;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a byte on it stops the loop
  std::thread thread_;
};
