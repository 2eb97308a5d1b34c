// TCP sockets on Linux and other POSIX systems.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "net.h"

void NetStartup() {}

int NetLastError() { return errno; }

NetSocket NetTcpSocket() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return sock < 0 ? kNoSocket : sock;
}

int NetBindAny(NetSocket sock, int port) {
  // The server closes every connection first, which leaves it in TIME_WAIT;
  // without this a restart could not bind for a minute. A port that another
  // program listens on still fails to bind.
  int yes = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes,
             sizeof yes);
  sockaddr_in my_adr;
  memset(&my_adr, 0, sizeof my_adr);
  my_adr.sin_family = AF_INET;
  my_adr.sin_port = htons(static_cast<uint16_t>(port));
  my_adr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&my_adr),
              sizeof my_adr);
}

int NetListen(NetSocket sock, int backlog) {
  return listen(static_cast<int>(sock), backlog);
}

NetSocket NetAccept(NetSocket sock, char* peer, size_t size) {
  sockaddr_in their_adr;
  socklen_t sin_size = sizeof their_adr;
  int c_sock =
      accept4(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&their_adr),
              &sin_size, SOCK_CLOEXEC);
  if (c_sock < 0) return kNoSocket;
  if (inet_ntop(AF_INET, &their_adr.sin_addr, peer,
                static_cast<socklen_t>(size)) == nullptr) {
    snprintf(peer, size, "%s", "?");
  }
  return c_sock;
}

void NetClose(NetSocket sock) { close(static_cast<int>(sock)); }

bool NetAcceptErrorIsTransient(int error) {
  // Linux passes a pending connection's network errors on through accept.
  switch (error) {
    case EAGAIN:
    case ECONNABORTED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EINTR:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// poll rather than select: no FD_SETSIZE limit on the descriptor number.
static int PosixWaitReadable(NetSocket sock, int seconds, int microseconds) {
  pollfd entry = {static_cast<int>(sock), POLLIN, 0};
  int timeoutMs = seconds * 1000 + (microseconds + 999) / 1000;
  int ready;
  do {
    ready = poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

static int PosixRecv(NetSocket sock, char* buf, int len) {
  ssize_t got;
  do {
    got = recv(static_cast<int>(sock), buf, static_cast<size_t>(len), 0);
  } while (got < 0 && errno == EINTR);
  return static_cast<int>(got);
}

static int PosixSend(NetSocket sock, const char* buf, int len) {
  int sent = 0;
  do {
    ssize_t put = send(static_cast<int>(sock), buf + sent,
                       static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -1;
    sent += static_cast<int>(put);
  } while (sent < len);
  return sent;
}

const ConnectionOps kSystemConnection = {PosixWaitReadable, PosixRecv,
                                         PosixSend, NetLastError};
