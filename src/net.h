#pragma once

#include <cstddef>
#include <cstdint>

// TCP as the command server uses it: one blocking IPv4 listening socket on
// every local address, and one connection at a time.

// A socket: a file descriptor on POSIX, a SOCKET on Windows.
typedef intptr_t NetSocket;
const NetSocket kNoSocket = -1;  // also Winsock's INVALID_SOCKET

// Starts the socket layer and registers its clean-up for process exit
// (Winsock); nothing to do on POSIX.
void NetStartup();

// The last socket error number: WSAGetLastError() or errno. Read it right
// after the failed call.
int NetLastError();

NetSocket NetTcpSocket();
// Binds to `port` on INADDR_ANY. 0 on success.
int NetBindAny(NetSocket sock, int port);
// 0 on success.
int NetListen(NetSocket sock, int backlog);
// Accepts a connection and writes the peer's dotted IPv4 address into
// `peer`; kNoSocket on failure.
NetSocket NetAccept(NetSocket sock, char* peer, size_t size);
void NetClose(NetSocket sock);
// Whether an accept failure with this error number concerns only the
// connection that was being accepted (the client reset or gave up before it
// was accepted), so that the server can go on with the next one.
bool NetAcceptErrorIsTransient(int error);

// What a connection is served through: the system's sockets, or a test's.
struct ConnectionOps {
  // Waits until `sock` is readable: > 0 readable, 0 time passed, < 0 failed.
  int (*wait_readable)(NetSocket sock, int seconds, int microseconds);
  // At most `len` bytes; 0 when the peer has closed, < 0 on failure.
  int (*recv)(NetSocket sock, char* buf, int len);
  // All `len` bytes; the count sent, or < 0 on failure. A peer that has gone
  // gives a failure, never a signal.
  int (*send)(NetSocket sock, const char* buf, int len);
  int (*last_error)();
};

extern const ConnectionOps kSystemConnection;
