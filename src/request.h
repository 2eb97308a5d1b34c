#pragma once

#include "net.h"

// One request of the command server: receive the client's text, act on it
// (page listing, dim or brighten with a repeat count, or one X10 command),
// send the reply. The last byte of what the client sends (as a rule a line
// feed) is not part of the request text; the reply is that text, or the page
// listing for a text that begins with "LOA", or one line on the transmitter
// for the text STATUS (below). A DIM or BRIGHT count above
// kMaxRepeatCount (protocol.h) sends that many frames. The console log of the
// request goes out before each frame and before each wait; the rest is left
// to the caller's LogFlush. Comes back with the buffers all zero again, having
// cleared only the bytes it used; closing `c_sock` is the caller's.

const int kRequestBufferSize = 64000;
const int kReceiveMax = kRequestBufferSize - 1;  // buf always ends in a NUL

// What became of the last frame the server meant to send, kept from one
// request to the next for STATUS. All zero is "no frame yet".
//
// STATUS sends nothing on the air and answers one line:
//   "OK no frame sent yet\n"  no frame since the start
//   "OK last frame sent\n"    the last frame went out
//   "FAIL <line>\n"           the port did not open for the last frame;
//                             <line> is the log's "lampsrv: cannot open ..."
// Only after a failed open does STATUS try the port (open and close, with
// the lock, no line set), answering "OK port opens again\n" when it now
// opens, or a FAIL line with the fresh reason. A port known to work is
// never touched between frames.
struct FrameStatus {
  enum Outcome {
    kNoFrameYet = 0,
    kSent,        // the last frame went out
    kOpenFailed,  // the port did not open for it: `failure` says why
    kOpensAgain,  // it failed, and STATUS has found the port opening since
  };
  Outcome outcome;
  char failure[272];  // "lampsrv: cannot open ...", no line end
};

void HandleRequest(const ConnectionOps* io, NetSocket c_sock, int commport,
                   const char* pagesstring, char* CommandStr,
                   char* trimmed_CommandStr, char* buf, FrameStatus* status);
