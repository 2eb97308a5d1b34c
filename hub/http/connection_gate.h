#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "http/address_tally.h"

// One listener's door: it listens and accepts itself, counts connections
// (in all, and per client address as PeerKey counts it, from the accept
// until the connection ends, whoever holds it by then), and takes a first
// look at each connection's first request (left in the socket) before
// libmicrohttpd reads it. A request head that CheckRequestHead refuses is
// answered here in JSON and the connection lingers a moment (what the
// client still sends is read and dropped) so that the answer is not lost
// to a reset. A head that passes is handed over.
//
// While the table is full the listening socket is left alone (the
// kernel's queue holds the rest), and watched again as soon as a
// connection leaves. Before the head is whole the loop wakes only for new
// bytes (the socket's low-water mark), and 5 s after the accept the
// connection is closed.
class ConnectionGate {
 public:
  struct Settings {
    bool ingress = false;        // only `ingress_peer` may connect
    std::string address_option;  // "127.0.0.1:8081", "[::1]:8081"
    std::string where;           // "--http 127.0.0.1:8081", for messages
    unsigned max_connections = 0;
    std::string ingress_peer;  // canonical text
  };
  // Takes a connection whose head passed; false when it cannot (it has
  // closed the socket then).
  using HandOver =
      std::function<bool(int fd, const sockaddr* peer, socklen_t peer_length)>;
  // What the gate knew of a connection it handed over.
  struct Handed {
    EventLoop::Clock::time_point accepted;
    std::string key;  // as counted per address
  };

  ConnectionGate(EventLoop& loop, Settings settings,
                 AddressTally& refused_peers, AddressTally& slow_requests);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Binds and listens; false with `error` when it cannot.
  bool Listen(std::string* error);
  // Accepts from now on.
  void Start(HandOver hand_over);
  // Closes every connection still here and the listening socket.
  void Stop();
  int port() const { return port_; }
  const Settings& settings() const { return settings_; }

  // The handed-over connection on `fd`, once.
  std::optional<Handed> TakeHanded(int fd);
  // A connection counted as `key` has ended: its place is free again.
  void Forget(const std::string& key);

 private:
  // A connection accepted and not yet handed over: its first request's
  // head is still arriving, or it was refused and lingers.
  struct Incoming {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::string key;
    EventLoop::Clock::time_point accepted;
    EventLoop::TimerId timer = 0;
    std::size_t seen = 0;  // bytes of the head looked at so far
    bool lingering = false;
    std::size_t drained = 0;
  };

  void WatchListener();
  void Accept();
  bool Admit(Incoming& arrived);
  void Examine(int fd, bool woken);
  void Pass(Incoming& arrived);
  void Refuse(Incoming& arrived, unsigned status, const char* message);
  void Linger(int fd);
  void Close(int fd);

  EventLoop& loop_;
  Settings settings_;
  AddressTally& refused_peers_;
  AddressTally& slow_requests_;
  HandOver hand_over_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool accepting_ = false;  // the loop watches listen_fd_
  // Connections, whether still here or handed over: in all and by key.
  unsigned open_ = 0;
  std::map<std::string, unsigned> open_by_key_;
  std::map<int, Incoming> incoming_;
  std::map<int, Handed> handed_;  // until the taker asks for it
  std::vector<char> head_window_;
};
