#include "server.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "console.h"
#include "net.h"
#include "request.h"

static char pagesstring[kPageListingSize];
static char CommandStr[kRequestBufferSize];
static char trimmed_CommandStr[kRequestBufferSize];
static char buf[kRequestBufferSize];

static void LoadPageListing() {
  memset(pagesstring, 0, sizeof pagesstring);
  readconfig(pagesstring);
  printf("Formated xml config...\n%s\n\n", pagesstring);
}

// The listening socket on every local IPv4 address, or kNoSocket after its
// failure has been reported.
static NetSocket OpenListener(int PORT) {
  printf("calling socket()...\n");
  NetSocket l_sock = NetTcpSocket();
  if (l_sock == kNoSocket) {
    printf("socket() failed; err=%d\n", NetLastError());
    return kNoSocket;
  }
  printf("calling bind()...\n");
  if (NetBindAny(l_sock, PORT) != 0) {
    printf("bind() failed; err=%d\n", NetLastError());
    NetClose(l_sock);
    return kNoSocket;
  }
  printf("calling listen()...\n");
  if (NetListen(l_sock, 5) != 0) {
    printf("listen() failed; err=%d\n", NetLastError());
    NetClose(l_sock);
    return kNoSocket;
  }
  printf("server running on port:%d\nCTRL-c to exit...\n", PORT);
  return l_sock;
}

// Serves one connection at a time until a key is pressed or a wait or an
// accept fails. The keyboard is looked at every 3 seconds while idle.
static int AcceptLoop(NetSocket l_sock, int commport) {
  for (;;) {
    if (ConsoleKeyWaiting()) return 0;
    int ready = kSystemConnection.wait_readable(l_sock, 3, 3);
    if (ready < 0) {
      printf("select(l_sock) failed; err=%d\n", NetLastError());
      return 0;
    }
    if (ready == 0) continue;
    printf("calling accept()\n");
    char peer[16];
    NetSocket c_sock = NetAccept(l_sock, peer, sizeof peer);
    if (c_sock == kNoSocket) {
      int error = NetLastError();
      printf("accept() failed; err=%d\n", error);
      if (NetAcceptErrorIsTransient(error)) continue;  // that client is gone
      return 0;
    }
    printf("connection from %s\n", peer);
    // A client gets 60 seconds to send its request.
    int waiting = kSystemConnection.wait_readable(c_sock, 60, 0);
    if (waiting < 0) {
      printf("select(c_sock) failed; err=%d\n", NetLastError());
      return 0;
    }
    if (waiting > 0) {
      HandleRequest(&kSystemConnection, c_sock, commport, pagesstring,
                    CommandStr, trimmed_CommandStr, buf);
    }
    NetClose(c_sock);
  }
}

int RunServer(int commport, int PORT) {
  ConsoleStartServer();
  LoadPageListing();
  memset(CommandStr, 0, sizeof CommandStr);
  memset(trimmed_CommandStr, 0, sizeof trimmed_CommandStr);
  memset(buf, 0, sizeof buf);
  NetStartup();
  NetSocket l_sock = OpenListener(PORT);
  if (l_sock == kNoSocket) return 1;
  int exitCode = AcceptLoop(l_sock, commport);
  NetClose(l_sock);
  return exitCode;
}
