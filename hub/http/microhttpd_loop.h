#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "event_loop.h"
#include "http/address_tally.h"
#include "http/connection_gate.h"

// One listener's libmicrohttpd daemon, driven from the hub's loop: it has
// no listening socket or thread of its own (the gate accepts and hands
// connections over), runs when its epoll descriptor is readable or when
// its own timeout is due, and again before the loop sleeps after a
// connection was resumed. It also keeps each connection's deadline: a
// request (its header, and its body if any) must arrive whole within 5 s
// of the accept or of the previous answer, however slowly it trickles in
// (libmicrohttpd's idle timeout starts again with every byte); past it the
// socket is shut down, which libmicrohttpd then sees as closed.
class MicrohttpdLoop {
 public:
  // What the JSON API gives libmicrohttpd for its requests.
  struct RequestHooks {
    MHD_AccessHandlerCallback handler = nullptr;
    void* (*request_line)(void* cls, const char* uri,
                          MHD_Connection* connection) = nullptr;
    MHD_RequestCompletedCallback completed = nullptr;
    void* cls = nullptr;
  };

  MicrohttpdLoop(EventLoop& loop, ConnectionGate& gate,
                 AddressTally& slow_requests);
  ~MicrohttpdLoop();
  MicrohttpdLoop(const MicrohttpdLoop&) = delete;
  MicrohttpdLoop& operator=(const MicrohttpdLoop&) = delete;

  // Starts the daemon with room for `max_connections`; false when it
  // cannot.
  bool Start(unsigned max_connections, const RequestHooks& hooks);
  // Runs what is due, then stops the daemon (its connections end).
  void Stop();

  // Takes a connection from the gate; false when it cannot (the socket is
  // closed then).
  bool Add(int fd, const sockaddr* peer, socklen_t peer_length);
  void Suspend(MHD_Connection* connection);
  // Resumes a suspended connection, run before the loop next sleeps.
  void Resume(MHD_Connection* connection);
  // The connection's request is due by `deadline` (none: not due).
  void SetDeadline(MHD_Connection* connection,
                   std::optional<EventLoop::Clock::time_point> deadline);
  // The next request on this connection is due from now.
  void RequestDueFromNow(MHD_Connection* connection);
  // An event stream is ended by the server on purpose (its client left,
  // or stopped reading): libmicrohttpd's note that the application ended
  // the response is no error then.
  void ExpectStreamEnd() { ending_stream_ = true; }

 private:
  struct Connection {
    int fd = -1;
    std::string key;  // as counted per address by the gate
    std::optional<EventLoop::Clock::time_point> deadline;
    bool shut = false;
    bool suspended = false;
    unsigned watched = 0;  // the events the loop watches on fd
  };

  void Run();
  void BeforeWait();
  void WatchConnections();
  void ArmSweep();
  void DropLateRequests();
  static void Log(void* self, const char* format, va_list arguments);
  static void Notice(void* self, MHD_Connection* connection,
                     void** socket_context,
                     MHD_ConnectionNotificationCode code);

  EventLoop& loop_;
  ConnectionGate& gate_;
  AddressTally& slow_requests_;
  MHD_Daemon* daemon_ = nullptr;
  fd_set ready_read_;
  fd_set ready_write_;
  bool run_soon_ = false;
  bool timer_armed_ = false;
  EventLoop::TimerId timer_ = 0;
  EventLoop::Clock::time_point timer_due_;
  bool sweep_armed_ = false;
  EventLoop::TimerId sweep_ = 0;
  bool ending_stream_ = false;
  std::map<MHD_Connection*, Connection*> connections_;
  Subscription before_wait_;
};
