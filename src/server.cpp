#include "server.h"

#include <cstring>
#include <ctime>

#include "config.h"
#include "console.h"
#include "net.h"
#include "request.h"
#include "server_log.h"

static char pagesstring[kPageListingSize];
static char CommandStr[kRequestBufferSize];
static char trimmed_CommandStr[kRequestBufferSize];
static char buf[kRequestBufferSize];
static FrameStatus frameStatus;  // from one request to the next

static void LoadPageListing() {
  memset(pagesstring, 0, sizeof pagesstring);
  readconfig(pagesstring);  // prints its own lines, straight to stdout
  LogText("Formated xml config...\n");
  LogText(pagesstring);
  LogText("\n\n");
}

// The listening socket on every local IPv4 address, or kNoSocket after its
// failure has been reported.
static NetSocket OpenListener(int PORT) {
  LogText("calling socket()...\n");
  NetSocket l_sock = NetTcpSocket();
  if (l_sock == kNoSocket) {
    LogFormat("socket() failed; err=%d\n", NetLastError());
    return kNoSocket;
  }
  LogText("calling bind()...\n");
  if (NetBindAny(l_sock, PORT) != 0) {
    LogFormat("bind() failed; err=%d\n", NetLastError());
    NetClose(l_sock);
    return kNoSocket;
  }
  LogText("calling listen()...\n");
  if (NetListen(l_sock, 5) != 0) {
    LogFormat("listen() failed; err=%d\n", NetLastError());
    NetClose(l_sock);
    return kNoSocket;
  }
  LogFormat("server running on port:%d\nCTRL-c to exit...\n", PORT);
  return l_sock;
}

// A client gets 60 seconds to send its request. As a rule it sends it at
// once; otherwise the log so far goes out after the first second (which
// leaves a STATUS's lines to be taken back).
static int WaitForRequest(NetSocket c_sock) {
  int waiting = kSystemConnection.wait_readable(c_sock, 1, 0);
  if (waiting != 0) return waiting;
  LogFlush();
  return kSystemConnection.wait_readable(c_sock, 59, 0);
}

// How long the log waits for a further client before it goes out.
static const int kLogHoldMicroseconds = 10000;

// Up to 3 seconds for the next client. The log of a request goes out when no
// client follows within 10 ms; clients that come one after the other share a
// write.
static int WaitForConnection(NetSocket l_sock) {
  if (LogPending()) {
    int ready =
        kSystemConnection.wait_readable(l_sock, 0, kLogHoldMicroseconds);
    if (ready != 0) return ready;
    LogFlush();
  }
  return kSystemConnection.wait_readable(l_sock, 3, 3);
}

// Whether a key was pressed. Looking costs a system call or two; while
// clients come one after the other, once a second is often enough.
static bool KeyPressed() {
  static time_t lastLook = 0;
  time_t now = time(nullptr);
  if (now == lastLook) return false;
  lastLook = now;
  return ConsoleKeyWaiting();
}

// Serves one connection at a time until a key is pressed or a wait or an
// accept fails. The keyboard is looked at every 3 seconds while idle.
static int AcceptLoop(NetSocket l_sock, int commport) {
  for (;;) {
    if (KeyPressed()) return 0;
    int ready = WaitForConnection(l_sock);
    if (ready < 0) {
      LogFormat("select(l_sock) failed; err=%d\n", NetLastError());
      return 0;
    }
    if (ready == 0) continue;
    LogHold();  // a STATUS takes the connection's lines back
    LogText("calling accept()\n");
    char peer[16];
    NetSocket c_sock = NetAccept(l_sock, peer, sizeof peer);
    if (c_sock == kNoSocket) {
      int error = NetLastError();
      LogFormat("accept() failed; err=%d\n", error);
      if (NetAcceptErrorIsTransient(error)) continue;  // that client is gone
      return 0;
    }
    LogFormat("connection from %s\n", peer);
    int waiting = WaitForRequest(c_sock);
    if (waiting < 0) {
      LogFormat("select(c_sock) failed; err=%d\n", NetLastError());
      return 0;
    }
    if (waiting > 0) {
      HandleRequest(&kSystemConnection, c_sock, peer, commport, pagesstring,
                    CommandStr, trimmed_CommandStr, buf, &frameStatus);
    }
    NetClose(c_sock);
  }
}

int RunServer(int commport, int PORT) {
  ConsoleStartServer();
  SetStatusStart(&frameStatus, time(nullptr), ConsoleProcessId());
  LoadPageListing();
  memset(CommandStr, 0, sizeof CommandStr);
  memset(trimmed_CommandStr, 0, sizeof trimmed_CommandStr);
  memset(buf, 0, sizeof buf);
  NetStartup();
  NetSocket l_sock = OpenListener(PORT);
  int exitCode = 1;
  if (l_sock != kNoSocket) {
    exitCode = AcceptLoop(l_sock, commport);
    NetClose(l_sock);
  }
  LogFlush();
  return exitCode;
}
