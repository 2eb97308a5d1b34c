#pragma once

#include "net.h"

// One request of the command server: receive the client's text, act on it
// (page listing, dim or brighten with a repeat count, or one X10 command),
// send the reply. The last byte of what the client sends (as a rule a line
// feed) is not part of the request text; the reply is that text, or the page
// listing for a text that begins with "LOA". A DIM or BRIGHT count above
// kMaxRepeatCount (protocol.h) sends that many frames. The console log of the
// request goes out before each frame and before each wait; the rest is left
// to the caller's LogFlush. Comes back with the buffers all zero again, having
// cleared only the bytes it used; closing `c_sock` is the caller's.

const int kRequestBufferSize = 64000;
const int kReceiveMax = kRequestBufferSize - 1;  // buf always ends in a NUL

void HandleRequest(const ConnectionOps* io, NetSocket c_sock, int commport,
                   const char* pagesstring, char* CommandStr,
                   char* trimmed_CommandStr, char* buf);
