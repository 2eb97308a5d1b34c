#pragma once

#include <cstddef>
#include <string_view>

// The first look at a connection's first request, before libmicrohttpd
// reads it: the bytes a stranger sends, read without a socket. It refuses
// what libmicrohttpd would answer in its own HTML page, and what it would
// read another way than a proxy in front of the hub:
// - a request line that does not parse (no path, no HTTP/x.y version;
//   505 for a version other than 1.x);
// - a header line without a colon, with a name that is not a token, with a
//   bare CR, or continuing (a leading blank) a header checked here;
// - a Content-Length that is not all digits (400) or above 2^64 - 1 (413);
// - two Host, Origin or Transfer-Encoding headers (400), a
//   Transfer-Encoding other than exactly chunked (501);
// - a chunk size that is not hexadecimal, in a chunked body's part that
//   arrived with the header.
// Lines are read as libmicrohttpd reads them: LF ends a line, a CR before
// it is dropped, empty lines before the request line are skipped.

struct HeadVerdict {
  // Wait for more of the header, let libmicrohttpd read it, or refuse it.
  enum class Kind { kIncomplete, kPass, kRefuse } kind = Kind::kPass;
  unsigned status = 0;  // an HTTP status, with kRefuse
  const char* message = "";
};

// `data` is all of the request that has arrived, or the first `window`
// bytes of it when `window_full`: a header longer than that is passed on
// (libmicrohttpd refuses an oversized one itself).
HeadVerdict CheckRequestHead(std::string_view data, bool window_full);

// A Transfer-Encoding header's value is exactly "chunked" (any case, blanks
// around it): the one coding served; "gzip, chunked" and the like are not.
bool TransferEncodingIsChunked(std::string_view value);
