#pragma once

#include <ctime>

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
//
// A STATUS takes one line of the log, "STATUS from <peer>: <reply>", in
// place of everything logged since the caller's LogHold() (the connection's
// lines, as a rule): a hub asks it every half minute. When that can no
// longer be taken back (the client was slow to send, and the log went out
// meanwhile) it is logged as any other request.

const int kRequestBufferSize = 64000;
const int kReceiveMax = kRequestBufferSize - 1;  // buf always ends in a NUL

// What STATUS tells, kept from one request to the next: what became of the
// last frame the server meant to send, and when the server started. All
// zero is "no frame yet", and no start named.
//
// STATUS sends nothing on the air and answers one line:
//   "OK no frame sent yet"  no frame since the start
//   "OK last frame sent"    the last frame went out
//   "FAIL <line>"           the port did not open for the last frame;
//                           <line> is the log's "lampsrv: cannot open ..."
// then "; started <started>" (see SetStatusStart) and a line feed. Only
// after a failed open does STATUS try the port (open and close, with the
// lock, no line set), answering "OK port opens again" when it now opens, or
// a FAIL line with the fresh reason. A port known to work is never touched
// between frames.
struct FrameStatus {
  enum Outcome {
    kNoFrameYet = 0,
    kSent,        // the last frame went out
    kOpenFailed,  // the port did not open for it: `failure` says why
    kOpensAgain,  // it failed, and STATUS has found the port opening since
  };
  Outcome outcome;
  char failure[272];  // "lampsrv: cannot open ...", no line end
  char started[64];   // "" or "2026-05-01 12:00:00 UTC, pid 4711"
};

// Names the server's start in `status`: the time in UTC to the second and
// the process id, which together tell one run of the server from the next
// (a client that sees them change knows the house file was read again).
void SetStatusStart(FrameStatus* status, time_t started, unsigned long pid);

// `peer` is the client's address, for the log.
void HandleRequest(const ConnectionOps* io, NetSocket c_sock, const char* peer,
                   int commport, const char* pagesstring, char* CommandStr,
                   char* trimmed_CommandStr, char* buf, FrameStatus* status);
