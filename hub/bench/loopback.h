#pragma once

// Loopback sockets for the hub's benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A listening socket on 127.0.0.1 at a port the system picks; ends the
// benchmark when there is none.
inline int ListenOnLoopback(int* port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(sock, 16) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    perror("bench: listen");
    exit(1);
  }
  *port = ntohs(addr.sin_port);
  return sock;
}

inline int FreePort() {
  int port = 0;
  close(ListenOnLoopback(&port));
  return port;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectToLoopback(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}
