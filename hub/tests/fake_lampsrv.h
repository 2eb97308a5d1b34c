#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event_loop.h"
#include "core/lampsrv_channel.h"

// The one stand-in for lampsrv. Its rules answer each request as lampsrv
// does (the echo, the listing for LOAD, the status line for STATUS) or as
// the test says, and they are served one of two ways:
//   - over 127.0.0.1 from an event loop, each connection giving one request
//     (the bytes up to the line feed), answered, then closed: for the
//     socket link's tests, the benchmarks (FakeLampsrvThread) and the
//     process tests (lampsrv-stand-in);
//   - as the hub's own link to lampsrv on a clock (FakeLampsrvChannel),
//     with no socket and no real time: for the hub's tests.
class FakeLampsrv {
 public:
  struct Answer {
    enum class Kind {
      kEcho,    // as lampsrv: the echo, the listing, the status line
      kText,    // `text`
      kDrop,    // taken, and closed without a reply
      kHang,    // taken, and never answered (the connection left open)
      kReset,   // taken, then the connection reset
      kRefuse,  // no connection: nothing reached lampsrv (over loopback,
                // where the connection is taken already, a reset)
    };
    // NOLINTNEXTLINE(google-explicit-constructor): {Kind::kDrop} reads best
    Answer(Kind kind = Kind::kEcho,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0),
           std::string text = "")
        : kind(kind), delay(delay), text(std::move(text)) {}
    Kind kind;
    std::chrono::milliseconds delay;  // before the reply (or the close)
    std::string text;                 // kText
  };

  // The rules alone, for FakeLampsrvChannel.
  FakeLampsrv();
  // Also served over loopback from `loop`, on `port`, or on one the system
  // picks for 0.
  explicit FakeLampsrv(EventLoop& loop, int port = 0);
  ~FakeLampsrv();
  FakeLampsrv(const FakeLampsrv&) = delete;
  FakeLampsrv& operator=(const FakeLampsrv&) = delete;

  int port() const { return port_; }  // 0 unless over loopback
  // Refuses connections from now on, which never reach the rules. Listen()
  // takes them again (on the same port).
  void Refuse();
  void Listen();
  bool refusing() const { return refusing_; }

  // The next `request` gets `answer`, before anything below says.
  void Script(std::string request, Answer answer);

  std::string listing;
  // STATUS's answer: "OK no frame sent yet" or "OK last frame sent", with
  // "; started " and `started` behind it and a line feed, while this is
  // empty; else this ("FAIL lampsrv: cannot open ...\n").
  std::string status;
  // When and as which process lampsrv started: a new one is a restart. ""
  // names none, as lampsrv before it.
  std::string started = "2026-05-01 12:00:00 UTC, pid 4711";
  bool knows_status = true;  // false: echoes STATUS, as lampsrv before it
  // How each request is answered, unless scripted; while unset, by the
  // settings below.
  std::function<Answer(const std::string& request)> answer;
  // Each answer but STATUS's waits this long (a frame on the air).
  std::chrono::milliseconds delay{0};
  // Every request, STATUS too, is closed unanswered.
  bool drop = false;
  // A command (not LOAD, not STATUS) is taken and never answered.
  bool silent = false;
  // Over loopback, as lampsrv serves: the next connection is accepted only
  // once this one is answered (one taken and never answered does not hold
  // the rest up). A channel carries one request at a time anyway.
  bool one_at_a_time = false;
  // Called as each request reaches the rules, before it is answered.
  std::function<void(const std::string& request)> heard;
  // Every request that reached the rules, in order, STATUS too (a scripted
  // refusal too; none while Refuse()d).
  std::vector<std::string> requests;
  int statuses = 0;   // the STATUS requests among them
  int most_open = 0;  // the most connections (requests) open at once

 private:
  friend class FakeLampsrvChannel;
  struct Loopback;  // the face over 127.0.0.1

  // What the rules make of one request: how it ends, and its reply.
  struct Verdict {
    Answer::Kind kind;
    std::chrono::milliseconds delay;
    std::string text;
  };
  Verdict Take(const std::string& request);
  Answer Decide(const std::string& request);
  Answer BySettings(const std::string& request) const;
  void Opened();
  void Closed() { --open_; }

  std::unique_ptr<Loopback> loopback_;
  int port_ = 0;
  bool refusing_ = false;
  int open_ = 0;
  bool frame_sent_ = false;
  std::deque<std::pair<std::string, Answer>> script_;
};

// The rules of a FakeLampsrv as the hub's link to lampsrv, on `clock`
// (both outliving it): replies come from the clock, never inside Send(),
// and no sooner than a millisecond (as none comes at once over loopback).
// Past the request's normal time `late` runs; past its longest it ends as
// the socket link ends it, timed out. Its errors read as the socket link's,
// with `address` for lampsrv's. A Send() while busy, which the socket link
// refuses, is served all the same and counted in most_open, so that a test
// sees the overlap. Going, it drops what it still waits for, as the socket
// link does: make one for each hub.
class FakeLampsrvChannel : public LampsrvChannel {
 public:
  FakeLampsrvChannel(FakeLampsrv& lampsrv, Timers& clock,
                     std::string address = "lampsrv.test:8080");
  ~FakeLampsrvChannel() override;
  FakeLampsrvChannel(const FakeLampsrvChannel&) = delete;
  FakeLampsrvChannel& operator=(const FakeLampsrvChannel&) = delete;

  void Send(const std::string& request, Timing timing,
            std::function<void(const Reply&)> done,
            std::function<void()> late = nullptr) override;
  bool busy() const override { return open_ > 0; }
  std::string address() const override { return address_; }

 private:
  std::chrono::milliseconds Answered(const std::string& request, Reply* reply);

  FakeLampsrv& lampsrv_;
  Timers& clock_;
  const std::string address_;
  int open_ = 0;                         // requests not yet done
  int taken_ = 0;                        // those of them that reached the rules
  std::vector<Timers::TimerId> timers_;  // cancelled when it goes
};

// A FakeLampsrv over loopback on a thread with its own event loop, for a
// program whose own thread blocks (a benchmark). `setup` runs here, before
// the thread starts; the stand-in's callbacks then run on its thread.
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
