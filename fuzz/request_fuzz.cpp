// Any bytes from a client are served without a crash or an out-of-bounds
// access, the reply is at most 63998 bytes, and the buffers are zero again
// afterwards. The first input byte picks failures: bit 0 a failing receive
// after the data, bit 1 a failing send, bit 2 a client that holds the
// connection open after a full receive, bit 3 a port that does not open,
// bits 4-5 what became of the last frame before this request, bit 6 a start
// named in STATUS, bit 7 the log held as the server holds it (a STATUS then
// takes one line). However large
// a repeat count, one command sends at most kMaxRepeatCount frames, and a
// STATUS request changes no line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm17a.h"
#include "protocol.h"
#include "request.h"
#include "server_log.h"

namespace {

const uint8_t* input;
size_t inputSize, inputUsed;
uint8_t flags;
int sentBytes;

int Wait(NetSocket, int, int) { return (flags & 4) ? 0 : 1; }

int Recv(NetSocket, char* buf, int len) {
  if (inputUsed == inputSize) return (flags & 1) ? -1 : 0;
  size_t piece = inputSize - inputUsed;
  if (piece > static_cast<size_t>(len)) piece = static_cast<size_t>(len);
  memcpy(buf, input + inputUsed, piece);
  inputUsed += piece;
  return static_cast<int>(piece);
}

int Send(NetSocket, const char*, int len) {
  sentBytes = len;
  return (flags & 2) ? -1 : len;
}

int LastError() { return 104; }

const ConnectionOps kFuzzConnection = {Wait, Recv, Send, LastError};

int framesSent;  // every open
int lineChanges;

SerialHandle PortOpen(const char*) {
  ++framesSent;
  if (flags & 8) {
    SerialSetOpenFailure("No such file or directory");
    return kNoSerialPort;
  }
  return 3;
}
void PortChangeLine(SerialHandle, SerialLineOp) { ++lineChanges; }
void PortSleep(unsigned) {}
void PortClose(SerialHandle) {}
const SerialPortOps kFuzzPort = {PortOpen, PortChangeLine, PortSleep,
                                 PortClose};

bool AllZero(const char* buffer) {
  for (int i = 0; i < kRequestBufferSize; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

char pagesstring[] = "--PAGE--\nT\nA1\nLamp\n";
char CommandStr[kRequestBufferSize];
char trimmed_CommandStr[kRequestBufferSize];
char buf[kRequestBufferSize];
FrameStatus status;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Cm17aUsePortOps(&kFuzzPort);
  flags = data[0];
  input = data + 1;
  inputSize = size - 1;
  inputUsed = 0;
  sentBytes = -1;
  framesSent = 0;
  lineChanges = 0;
  status = FrameStatus();
  status.outcome = static_cast<FrameStatus::Outcome>((flags >> 4) & 3);
  if (status.outcome == FrameStatus::kOpenFailed) {
    snprintf(status.failure, sizeof status.failure,
             "lampsrv: cannot open /dev/ttyS0: Permission denied");
  }
  if (flags & 0x40) SetStatusStart(&status, 1777636800, 4711);
  if (flags & 0x80) LogHold();  // as the server does: STATUS in one line
  HandleRequest(&kFuzzConnection, 5, "127.0.0.1", 1, pagesstring, CommandStr,
                trimmed_CommandStr, buf, &status);
  LogFlush();
  if (sentBytes < 0 || sentBytes > kReceiveMax - 1) abort();
  // Each receive is one command: however large its count, at most
  // kMaxRepeatCount frames.
  size_t receives = inputSize / kReceiveMax + 1;
  if (static_cast<size_t>(framesSent) > receives * kMaxRepeatCount) abort();
  bool statusOnly = inputSize == 7 && memcmp(input, "STATUS", 6) == 0;
  if (statusOnly && (lineChanges != 0 || framesSent > 1)) abort();
  if (!AllZero(CommandStr) || !AllZero(trimmed_CommandStr) || !AllZero(buf)) {
    abort();
  }
  return 0;
}
