#pragma once

#include <chrono>
#include <functional>
#include <string>

// One request to lampsrv at a time and its reply, however it travels: the
// hub's core goes through this, the socket link (LampsrvLink) carries it,
// and a test can answer in its place.
class LampsrvChannel {
 public:
  struct Reply {
    bool ok = false;   // connected, sent, and read a reply to the close
    std::string text;  // the reply: the echo, or the page listing
    std::string
        error;  // why not: "connect to 127.0.0.1:8080: Connection refused"
    // The whole request reached the socket: lampsrv may act on it even when
    // no reply follows (false: it cannot have, as after a refused connect).
    bool request_sent = false;
    // The request was sent and the longest wait for its reply ran out.
    bool timed_out = false;
  };

  // lampsrv serves one connection at a time and keeps the others in its
  // listen queue, so a connection is taken at once even while it serves
  // another client. The connection must be made within `normal`; a reply
  // later than that is late (lampsrv busy), and it is waited for up to
  // `longest` from the start.
  struct Timing {
    std::chrono::milliseconds normal;
    std::chrono::milliseconds longest;
  };

  virtual ~LampsrvChannel() = default;

  // Starts `request`; `done` runs from the loop when the reply is read or
  // the wait ran out. `late` runs once, before `done`, when the request is
  // out but not answered within `timing.normal`. Only while !busy().
  virtual void Send(const std::string& request, Timing timing,
                    std::function<void(const Reply&)> done,
                    std::function<void()> late = nullptr) = 0;
  virtual bool busy() const = 0;
  virtual std::string address() const = 0;  // "127.0.0.1:8080"
};
