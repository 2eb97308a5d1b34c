#pragma once

#include <microhttpd.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "http/connection_gate.h"

// One listener's libmicrohttpd daemon, driven from the hub's loop: it has
// no listening socket or thread of its own (the gate accepts and hands
// connections over), and no poll of its own either: the loop watches each
// connection's socket for what libmicrohttpd wants of it and runs the
// daemon with what is ready (its external select), so that libmicrohttpd
// reads a connection only when the gate has passed the request's head
// (ConnectionGate::Server). After each answer the connection's next head
// is the gate's again, unless libmicrohttpd may have read beyond the
// request the gate passed: then the connection ends after the answer.
//
// It also keeps each request's deadline: a request (its header, and its
// body if any) must arrive whole within 5 s of the accept or of the
// previous answer, however slowly it trickles in (libmicrohttpd's idle
// timeout starts again with every byte); past it the gate answers 408.
class MicrohttpdLoop : public ConnectionGate::Server {
 public:
  // What the JSON API gives libmicrohttpd for its requests.
  struct RequestHooks {
    MHD_AccessHandlerCallback handler = nullptr;
    void* (*request_line)(void* cls, const char* uri,
                          MHD_Connection* connection) = nullptr;
    MHD_RequestCompletedCallback completed = nullptr;
    void* cls = nullptr;
  };

  MicrohttpdLoop(EventLoop& loop, ConnectionGate& gate);
  ~MicrohttpdLoop() override;
  MicrohttpdLoop(const MicrohttpdLoop&) = delete;
  MicrohttpdLoop& operator=(const MicrohttpdLoop&) = delete;

  // Starts the daemon with room for `max_connections`; false when it
  // cannot.
  bool Start(unsigned max_connections, const RequestHooks& hooks);
  // Runs what is due, then stops the daemon (its connections end).
  void Stop();

  // ConnectionGate::Server.
  bool Take(int served_fd, const sockaddr* peer,
            socklen_t peer_length) override;
  void Release(int client_fd, ConnectionGate::Passed passed,
               EventLoop::Clock::time_point due) override;
  void Retire(int client_fd) override;

  void Suspend(MHD_Connection* connection);
  // Resumes a suspended connection, run before the loop next sleeps.
  void Resume(MHD_Connection* connection);
  // The connection's request is whole, or answered before it is: it is no
  // longer due.
  void RequestIn(MHD_Connection* connection);
  // libmicrohttpd's note that a request ended (MHD_OPTION_NOTIFY_COMPLETED).
  void RequestCompleted(MHD_Connection* connection,
                        MHD_RequestTerminationCode code);
  // Whether the gate has ended the connection: whatever libmicrohttpd
  // still reads on it is not to be served.
  bool Retired(MHD_Connection* connection) const;
  // An event stream is ended by the server on purpose (its client left,
  // or stopped reading): libmicrohttpd's note that the application ended
  // the response is no error then.
  void ExpectStreamEnd() { ending_stream_ = true; }

 private:
  struct Connection {
    int fd = -1;         // libmicrohttpd's, a duplicate of client_fd
    int client_fd = -1;  // the gate's
    std::optional<EventLoop::Clock::time_point> deadline;
    // How far into the client's bytes libmicrohttpd may read.
    std::uint64_t passed_end = 0;
    bool to_the_end = false;
    bool may_read = false;
    bool retired = false;
    bool suspended = false;
    unsigned watched = 0;  // the events the loop watches on fd
  };

  void Run();
  void BeforeWait();
  void WatchConnections();
  void ReadSoon(Connection& state);
  bool ReadBeyondPassed(const Connection& state) const;
  void ArmSweep();
  void DropLateRequests();
  Connection* Find(MHD_Connection* connection) const;
  static void Log(void* self, const char* format, va_list arguments);
  static void Notice(void* self, MHD_Connection* connection,
                     void** socket_context,
                     MHD_ConnectionNotificationCode code);

  EventLoop& loop_;
  ConnectionGate& gate_;
  MHD_Daemon* daemon_ = nullptr;
  // Read by a retired connection: the end of a pair whose other end is
  // closed, so every read finds the end and every write fails.
  int ended_fd_ = -1;
  fd_set ready_read_;
  fd_set ready_write_;
  bool run_soon_ = false;
  bool timer_armed_ = false;
  EventLoop::TimerId timer_ = 0;
  EventLoop::Clock::time_point timer_due_;
  bool sweep_armed_ = false;
  EventLoop::TimerId sweep_ = 0;
  bool ending_stream_ = false;
  int retiring_ = 0;  // retired connections libmicrohttpd has not closed
  std::map<MHD_Connection*, Connection*> connections_;
  std::map<int, Connection*> by_client_;  // not retired
  Subscription before_wait_;
};
