// TCP sockets on Windows: Winsock 1.1.

#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net.h"

// atexit wants a void function, while WSACleanup returns an int, hence this wrapper.
static void CleanupWinsock() { WSACleanup(); }

void NetStartup() {
  // A failed start shows as the socket() failure that follows.
  static WSADATA wsdata;
  WSAStartup(0x0101, &wsdata);
  atexit(CleanupWinsock);
}

int NetLastError() { return WSAGetLastError(); }

// SOCKET is unsigned and NetSocket signed, of the same width, so the cast keeps every bit and
// kNoSocket becomes INVALID_SOCKET.
static SOCKET AsSocket(NetSocket sock) { return static_cast<SOCKET>(sock); }

NetSocket NetTcpSocket() {
  SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
  return sock == INVALID_SOCKET ? kNoSocket : static_cast<NetSocket>(sock);
}

// Leaves SO_REUSEADDR unset, unlike the POSIX version: on Windows it would let a second program
// bind a port in use.
int NetBindAny(NetSocket sock, int port) {
  sockaddr_in my_adr;
  memset(&my_adr, 0, sizeof my_adr);
  my_adr.sin_family = AF_INET;
  my_adr.sin_port = htons(static_cast<u_short>(port));
  // INADDR_ANY is zero, so it needs no htonl.
  my_adr.sin_addr.s_addr = INADDR_ANY;
  return bind(AsSocket(sock), reinterpret_cast<sockaddr*>(&my_adr),
              sizeof my_adr);
}

int NetListen(NetSocket sock, int backlog) {
  return listen(AsSocket(sock), backlog);
}

NetSocket NetAccept(NetSocket sock, char* peer, size_t size) {
  sockaddr_in their_adr;
  int sin_size = sizeof their_adr;
  SOCKET c_sock = accept(AsSocket(sock),
                         reinterpret_cast<sockaddr*>(&their_adr), &sin_size);
  if (c_sock == INVALID_SOCKET) return kNoSocket;
  // inet_ntoa returns a buffer that Winsock owns and a later call may overwrite, so the text is
  // copied at once.
  snprintf(peer, size, "%s", inet_ntoa(their_adr.sin_addr));
  return static_cast<NetSocket>(c_sock);
}

void NetClose(NetSocket sock) { closesocket(AsSocket(sock)); }

bool NetAcceptErrorIsTransient(int error) {
  // A connection reset while it waited in the queue: WSAECONNRESET on
  // Windows, WSAENOTCONN under wine.
  switch (error) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAENOTCONN:
    case WSAEWOULDBLOCK:
      return true;
    default:
      return false;
  }
}

// select overwrites the set it is given, so each call builds a new one. Its result of 1, 0 or
// SOCKET_ERROR (-1) already has the meaning wait_readable asks for.
static int Win32WaitReadable(NetSocket sock, int seconds, int microseconds) {
  fd_set read_handles;
  FD_ZERO(&read_handles);
  FD_SET(AsSocket(sock), &read_handles);
  timeval timeout;
  timeout.tv_sec = seconds;
  timeout.tv_usec = microseconds;
  // The count argument is ignored by Winsock; kept as Berkeley has it.
  return select(static_cast<int>(sock) + 1, &read_handles, nullptr, nullptr,
                &timeout);
}

static int Win32Recv(NetSocket sock, char* buf, int len) {
  return recv(AsSocket(sock), buf, len, 0);
}

// On a blocking socket Winsock's send takes all the bytes before it returns, so the loop of
// PosixSend is not needed, nor is MSG_NOSIGNAL.
static int Win32Send(NetSocket sock, const char* buf, int len) {
  return send(AsSocket(sock), buf, len, 0);
}

const ConnectionOps kSystemConnection = {Win32WaitReadable, Win32Recv,
                                         Win32Send, NetLastError};
