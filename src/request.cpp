#include "request.h"

#include <cstdio>
#include <cstring>

#include "cm17a.h"
#include "number.h"

static const char kStars[] =
    "*****************************************************";  // 53
static const int kMoreDataWaitSeconds = 60;

// Whether `word` stands in `text` (of `length` characters) at `position`.
static bool HasAt(const char* text, size_t length, size_t position,
                  const char* word) {
  size_t wordLength = strlen(word);
  return length >= position + wordLength &&
         memcmp(text + position, word, wordLength) == 0;
}

// Each step of a dim or brighten is a frame of its own.
static void SendTimes(int commport, const char* command, int count) {
  for (int i = 0; i < count; ++i) Cm17aSendCommand(commport, command);
}

static void Dispatch(int commport, const char* pagesstring, char* CommandStr,
                     char* trimmed_CommandStr) {
  size_t length = strlen(CommandStr);
  if (HasAt(CommandStr, length, 0, "LOA")) {
    memset(CommandStr, 0, kRequestBufferSize);
    strcpy(CommandStr, pagesstring);
    printf("LOAD\n");
    printf("CommandStr,%s<", pagesstring);
  } else if (HasAt(CommandStr, length, 1, "BRIGHT")) {
    int command_cnt = SaturatingAtoi(CommandStr + 7);
    memcpy(trimmed_CommandStr, CommandStr, 7);  // house letter and BRIGHT
    printf("%s", trimmed_CommandStr);
    SendTimes(commport, trimmed_CommandStr, command_cnt);
  } else if (HasAt(CommandStr, length, 1, "DIM")) {
    int command_cnt = SaturatingAtoi(CommandStr + 4);
    memcpy(trimmed_CommandStr, CommandStr, 4);  // house letter and DIM
    printf("Dim Count=%d\n", command_cnt);
    SendTimes(commport, trimmed_CommandStr, command_cnt);
  } else {
    Cm17aSendCommand(commport, CommandStr);
  }
}

// One receive into the start of `buf`. After a full receive the client may
// have more to send, or may hold the connection open and send nothing: that
// wait is bounded, and its end taken as the client's close.
static int Receive(const ConnectionOps* io, NetSocket c_sock, bool first,
                   char* buf, int* error) {
  if (!first && io->wait_readable(c_sock, kMoreDataWaitSeconds, 0) <= 0) {
    return 0;
  }
  int received = io->recv(c_sock, buf, kReceiveMax);
  *error = received < 0 ? io->last_error() : 0;
  return received;
}

void HandleRequest(const ConnectionOps* io, NetSocket c_sock, int commport,
                   const char* pagesstring, char* CommandStr,
                   char* trimmed_CommandStr, char* buf) {
  printf("received:\n/%s\n", kStars);
  for (bool first = true;; first = false) {
    int error = 0;
    int received = Receive(io, c_sock, first, buf, &error);
    // The request text: what stands in buf, less its last byte. Copied
    // before the result is looked at, so a failed receive after a full one
    // takes the text still in buf once more.
    size_t n = strlen(buf);
    if (n >= 1) memcpy(CommandStr, buf, n - 1);
    if (received < 0) {
      printf("recv() failed; err=%d\n", error);
      break;
    }
    if (received == 0) break;
    printf("\nCommandStr=%s...\n", CommandStr);
    Dispatch(commport, pagesstring, CommandStr, trimmed_CommandStr);
    memset(trimmed_CommandStr, 0, kRequestBufferSize);
    if (received != kReceiveMax) break;
  }
  printf("\\%s\n", kStars);
  strcpy(buf, CommandStr);
  int sent = io->send(c_sock, buf, static_cast<int>(strlen(buf)));
  if (sent < 0) {
    printf("send() failed; err=%d\n", io->last_error());
  } else {
    printf("Sent %d bytes\n", sent);
  }
  memset(CommandStr, 0, kRequestBufferSize);
  memset(buf, 0, kRequestBufferSize);
}
