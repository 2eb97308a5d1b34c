#include "request.h"

#include <cstdio>
#include <cstring>

#include "cm17a.h"
#include "number.h"
#include "protocol.h"
#include "server_log.h"

static const char kStars[] =
    "*****************************************************";  // 53
static const int kMoreDataWaitSeconds = 60;

// How far each request buffer may hold other than zero bytes: everything
// behind these counts is zero, so clearing them clears the buffer.
struct BufferUse {
  size_t command;  // CommandStr
  size_t trimmed;  // trimmed_CommandStr
  size_t buf;
};

static void Extend(size_t* used, size_t length) {
  if (length > *used) *used = length;
}

// Whether `word` stands in `text` (of `length` characters) at `position`.
static bool HasAt(const char* text, size_t length, size_t position,
                  const char* word) {
  size_t wordLength = strlen(word);
  return length >= position + wordLength &&
         memcmp(text + position, word, wordLength) == 0;
}

static void NoteOpenFailure(FrameStatus* status) {
  status->outcome = FrameStatus::kOpenFailed;
  snprintf(status->failure, sizeof status->failure, "lampsrv: %s",
           Cm17aOpenFailureText());
}

// One frame. The log so far goes out first, as the frame holds the server
// for 1.2 s; a port that does not open is logged, for every frame. An
// invalid command touches no port and leaves the status as it was.
static void SendFrame(int commport, const char* command, FrameStatus* status) {
  LogFlush();
  int result = Cm17aSendCommand(commport, command);
  if (result == 1) {
    status->outcome = FrameStatus::kSent;
  } else if (result == 0) {
    NoteOpenFailure(status);
    LogStartLine();
    LogText(status->failure);
    LogText("\n");
  }
}

// Each step of a dim or brighten is a frame of its own. However large the
// count, one request sends at most kMaxRepeatCount of them, so that no
// request holds the server for more than about 40 s.
static void SendTimes(int commport, const char* command, int count,
                      FrameStatus* status) {
  if (count > kMaxRepeatCount) {
    LogStartLine();
    LogFormat("Sending %d steps, the most for one request\n", kMaxRepeatCount);
    count = kMaxRepeatCount;
  }
  for (int i = 0; i < count; ++i) SendFrame(commport, command, status);
}

void SetStatusStart(FrameStatus* status, time_t started, unsigned long pid) {
  char when[32] = "an unknown time";
  const tm* utc = gmtime(&started);
  if (utc != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", utc);
  snprintf(status->started, sizeof status->started, "%s, pid %lu", when, pid);
}

// STATUS: the answer takes the place of the request text. Only a port that
// failed is tried again, by an open and a close that send nothing.
static void AnswerStatus(int commport, FrameStatus* status, char* CommandStr,
                         BufferUse* use) {
  if (status->outcome == FrameStatus::kOpenFailed) {
    LogFlush();  // the open may wait up to 5 s for another lampsrv
    if (Cm17aTryPort(commport) == 1) {
      status->outcome = FrameStatus::kOpensAgain;
    } else {
      NoteOpenFailure(status);
    }
  }
  char answer[sizeof status->failure + sizeof status->started + 24];
  int length;
  switch (status->outcome) {
    case FrameStatus::kSent:
      length = snprintf(answer, sizeof answer, "OK last frame sent");
      break;
    case FrameStatus::kOpenFailed:
      length = snprintf(answer, sizeof answer, "FAIL %s", status->failure);
      break;
    case FrameStatus::kOpensAgain:
      length = snprintf(answer, sizeof answer, "OK port opens again");
      break;
    default:
      length = snprintf(answer, sizeof answer, "OK no frame sent yet");
      break;
  }
  // At the end, so that a client reading the line as before still reads it.
  if (status->started[0] != '\0') {
    snprintf(answer + length, sizeof answer - static_cast<size_t>(length),
             "; started %s", status->started);
  }
  size_t answerLength = strlen(answer);
  answer[answerLength++] = '\n';
  memset(CommandStr, 0, use->command);
  memcpy(CommandStr, answer, answerLength);
  Extend(&use->command, answerLength);
}

static void Dispatch(int commport, const char* pagesstring, char* CommandStr,
                     char* trimmed_CommandStr, BufferUse* use,
                     FrameStatus* status) {
  size_t length = strlen(CommandStr);
  if (strcmp(CommandStr, "STATUS") == 0) {
    AnswerStatus(commport, status, CommandStr, use);
    LogText(CommandStr);
  } else if (HasAt(CommandStr, length, 0, "LOA")) {
    // The listing takes the place of the request text, with zero bytes
    // behind it.
    memset(CommandStr, 0, use->command);
    size_t listingLength = strlen(pagesstring);
    memcpy(CommandStr, pagesstring, listingLength);
    Extend(&use->command, listingLength);
    LogText("LOAD\nCommandStr,");
    LogBytes(pagesstring, listingLength);
    LogText("<");
  } else if (HasAt(CommandStr, length, 1, "BRIGHT")) {
    int command_cnt = SaturatingAtoi(CommandStr + 7);
    memcpy(trimmed_CommandStr, CommandStr, 7);  // house letter and BRIGHT
    Extend(&use->trimmed, 7);
    LogText(trimmed_CommandStr);
    SendTimes(commport, trimmed_CommandStr, command_cnt, status);
  } else if (HasAt(CommandStr, length, 1, "DIM")) {
    int command_cnt = SaturatingAtoi(CommandStr + 4);
    memcpy(trimmed_CommandStr, CommandStr, 4);  // house letter and DIM
    Extend(&use->trimmed, 4);
    LogFormat("Dim Count=%d\n", command_cnt);
    SendTimes(commport, trimmed_CommandStr, command_cnt, status);
  } else {
    SendFrame(commport, CommandStr, status);
  }
}

// One receive into the start of `buf`. After a full receive the client may
// have more to send, or may hold the connection open and send nothing: that
// wait is bounded, and its end taken as the client's close.
static int Receive(const ConnectionOps* io, NetSocket c_sock, bool first,
                   char* buf, int* error) {
  if (!first) {
    LogFlush();  // the wait may be long
    if (io->wait_readable(c_sock, kMoreDataWaitSeconds, 0) <= 0) return 0;
  }
  int received = io->recv(c_sock, buf, kReceiveMax);
  *error = received < 0 ? io->last_error() : 0;
  return received;
}

// Sends the reply that stands in CommandStr, through `buf`: the count sent,
// or < 0 with `error` set.
static int SendReply(const ConnectionOps* io, NetSocket c_sock,
                     const char* CommandStr, char* buf, BufferUse* use,
                     int* error) {
  size_t replyLength = strlen(CommandStr);
  memcpy(buf, CommandStr, replyLength + 1);
  Extend(&use->buf, replyLength);
  int sent = io->send(c_sock, buf, static_cast<int>(replyLength));
  *error = sent < 0 ? io->last_error() : 0;
  return sent;
}

// A STATUS whose log so far could be taken back: answered, with one line
// of log for the whole exchange.
static void ServeStatusInOneLine(const ConnectionOps* io, NetSocket c_sock,
                                 const char* peer, int commport,
                                 char* CommandStr, char* buf, BufferUse* use,
                                 FrameStatus* status) {
  AnswerStatus(commport, status, CommandStr, use);
  int error = 0;
  int sent = SendReply(io, c_sock, CommandStr, buf, use, &error);
  LogFormat("STATUS from %s: ", peer);
  LogBytes(CommandStr, strlen(CommandStr) - 1);  // without its line feed
  if (sent < 0) LogFormat(" (send() failed; err=%d)", error);
  LogText("\n");
}

void HandleRequest(const ConnectionOps* io, NetSocket c_sock, const char* peer,
                   int commport, const char* pagesstring, char* CommandStr,
                   char* trimmed_CommandStr, char* buf, FrameStatus* status) {
  BufferUse use = {0, 0, 0};
  bool oneLine = false;  // a STATUS in one line of log
  LogFormat("received:\n/%s\n", kStars);
  for (bool first = true;; first = false) {
    int error = 0;
    int received = Receive(io, c_sock, first, buf, &error);
    if (received > 0) Extend(&use.buf, static_cast<size_t>(received));
    // The request text: what stands in buf, less its last byte. Copied
    // before the result is looked at, so a failed receive after a full one
    // takes the text still in buf once more.
    size_t n = strlen(buf);
    if (n >= 1) {
      memcpy(CommandStr, buf, n - 1);
      Extend(&use.command, n - 1);
    }
    if (received < 0) {
      LogFormat("recv() failed; err=%d\n", error);
      break;
    }
    if (received == 0) break;
    if (first && strcmp(CommandStr, "STATUS") == 0 && LogTakeBack()) {
      oneLine = true;
      break;
    }
    LogText("\nCommandStr=");
    LogText(CommandStr);
    LogText("...\n");
    Dispatch(commport, pagesstring, CommandStr, trimmed_CommandStr, &use,
             status);
    memset(trimmed_CommandStr, 0, use.trimmed);
    use.trimmed = 0;
    if (received != kReceiveMax) break;
  }
  if (oneLine) {
    ServeStatusInOneLine(io, c_sock, peer, commport, CommandStr, buf, &use,
                         status);
  } else {
    LogFormat("\\%s\n", kStars);
    int error = 0;
    int sent = SendReply(io, c_sock, CommandStr, buf, &use, &error);
    if (sent < 0) {
      LogFormat("send() failed; err=%d\n", error);
    } else {
      LogFormat("Sent %d bytes\n", sent);
    }
  }
  memset(CommandStr, 0, use.command);
  memset(buf, 0, use.buf);
}
