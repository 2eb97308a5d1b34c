#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "http/address_tally.h"

// One listener's door: it listens and accepts itself, counts connections
// (in all, and per client address as PeerKey counts it, from the accept
// until the connection's socket closes), and takes a first look at every
// request's head (left in the socket) before libmicrohttpd reads it: the
// first request of a connection and each later one. The server serves a
// connection on a duplicate of its socket and reads a request only once
// the gate has let it (Server::Take, Server::Release); after each answer
// the next head is the gate's again (Answered). A head that
// CheckRequestHead refuses is answered here in JSON, and so is a request
// not whole within 5 s (408): the server's side is ended first
// (Server::Retire), and the connection lingers a moment (what the client
// still sends is read and dropped) so that the answer is not lost to a
// reset.
//
// While the table is full the listening socket is left alone (the
// kernel's queue holds the rest), and watched again as soon as a
// connection leaves. Before a head is whole the loop wakes only for new
// bytes (the socket's low-water mark); a head is due 5 s after the accept
// or after the answer before it.
class ConnectionGate {
 public:
  using Clock = EventLoop::Clock;

  struct Settings {
    bool ingress = false;        // only `ingress_peer` may connect
    std::string address_option;  // "127.0.0.1:8081", "[::1]:8081"
    std::string where;           // "--http 127.0.0.1:8081", for messages
    unsigned max_connections = 0;
    std::string ingress_peer;  // canonical text
  };
  // The bytes of one request that the server may read: its head and its
  // body; with `to_the_end`, everything the client sends from its head on
  // (a chunked body, whose end the gate does not look for: the connection
  // ends after its answer).
  struct Passed {
    std::uint64_t bytes = 0;
    bool to_the_end = false;
  };
  // What serves the requests the gate lets through.
  class Server {
   public:
    virtual ~Server() = default;
    // A connection's first request passed: serve it on `served_fd`, a
    // duplicate of the client's socket (TakeHanded says the rest). False
    // when it cannot; it has closed `served_fd` then.
    virtual bool Take(int served_fd, const sockaddr* peer,
                      socklen_t peer_length) = 0;
    // The next request on `client_fd` passed; it is due whole by `due`.
    virtual void Release(int client_fd, Passed passed,
                         Clock::time_point due) = 0;
    // Ends the server's side of `client_fd` without a byte more to the
    // client, and without a word back to the gate.
    virtual void Retire(int client_fd) = 0;
  };
  // What the gate knew of a connection it handed over.
  struct Handed {
    Clock::time_point due;  // the first request is due whole by then
    std::string key;        // as counted per address
    int client_fd = -1;
    Passed passed;
  };

  ConnectionGate(EventLoop& loop, Settings settings,
                 AddressTally& refused_peers, AddressTally& slow_requests);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Binds and listens; false with `error` when it cannot.
  bool Listen(std::string* error);
  // Accepts from now on.
  void Start(Server& server);
  // Closes every connection's socket and the listening socket (the server
  // closes its duplicates).
  void Stop();
  int port() const { return port_; }
  const Settings& settings() const { return settings_; }

  // What the server tells of a connection, by its client's socket:
  // The handed-over connection on `served_fd`, once.
  std::optional<Handed> TakeHanded(int served_fd);
  // Its request was answered, and it may take another: the next head is
  // the gate's to look at.
  void Answered(int client_fd);
  // Its request was answered, but the server may have read bytes beyond
  // it (a request sent before the answer, or a chunked body): the
  // connection ends, with a refusal of a head that followed if the gate
  // saw one.
  void CannotFollow(int client_fd);
  // Its request did not arrive whole in time: answered 408 here.
  void Late(int client_fd);
  // The server has closed its side (after an answer that closes the
  // connection, or the client's end): the connection ends.
  void ServerEnded(int client_fd);

 private:
  struct Connection {
    enum class Stage {
      kHead,       // its next request's head is awaited or arriving
      kServed,     // the server reads, serves or answers a request
      kLingering,  // answered for the last time; what comes is dropped
    };
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::string key;
    Stage stage = Stage::kHead;
    bool in_server = false;  // the server holds a duplicate
    // When the head awaited is late, or the lingering is over.
    Clock::time_point due;
    std::size_t seen = 0;  // bytes of the head looked at so far
    int low_water = 1;
    std::size_t drained = 0;
    // A head that came before the answer to the one passed, refused.
    std::optional<std::pair<unsigned, const char*>> refused_after;
  };

  void WatchListener();
  void Accept();
  bool Admit(Connection& arrived);
  void AwaitHead(Connection& connection);
  void Examine(int fd, bool woken);
  void Pass(Connection& connection, std::uint64_t bytes, bool to_the_end,
            std::size_t have);
  void Answer(Connection& connection, unsigned status, const char* message,
              std::chrono::seconds linger);
  void EndAfterServer(Connection& connection);
  void Linger(Connection& connection, std::chrono::seconds linger);
  void DropLingered(int fd);
  void TimeOut(int fd);
  void WakeBy(Clock::time_point due);
  void Tick();
  void Close(int fd);
  void SetLowWater(Connection& connection, int bytes);
  Connection* Find(int fd);
  Connection* Served(int client_fd);  // if the server has it now

  EventLoop& loop_;
  Settings settings_;
  AddressTally& refused_peers_;
  AddressTally& slow_requests_;
  Server* server_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  bool accepting_ = false;  // the loop watches listen_fd_
  bool clock_armed_ = false;
  EventLoop::TimerId clock_ = 0;
  Clock::time_point clock_due_;
  // Connections, from the accept until their socket closes: in all, by
  // key, and each by its socket.
  unsigned open_ = 0;
  std::map<std::string, unsigned> open_by_key_;
  std::map<int, Connection> connections_;
  std::map<int, Handed> handed_;  // by served fd, until the server asks
  std::vector<char> head_window_;
};
