#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body_limit.h"

// The first look at every request's head, before libmicrohttpd reads it:
// the bytes a stranger sends, read without a socket. It refuses what
// libmicrohttpd would answer in its own HTML page (or not at all), and what
// it would read another way than a proxy in front of the hub:
// - a request line that does not parse (no path, no HTTP/x.y version;
//   505 for a version other than 1.x), or longer than the URL allows (414);
// - a header line without a colon, with a name that is not a token, with a
//   bare CR, or continuing (a leading blank) a header checked here;
// - a header of more than 16 KiB or of more than 100 lines (431);
// - a Content-Length that is not all digits (400; blanks after it too) or
//   above 2^64 - 1 (413), given twice or beside Transfer-Encoding (400);
// - two Host, Origin or Transfer-Encoding headers (400), a
//   Transfer-Encoding other than chunked (501) or with blanks after it
//   (400: libmicrohttpd would not read that one as chunked);
// - a chunk size that is not hexadecimal, in a chunked body's part that
//   arrived with the header.
// Lines are read as libmicrohttpd reads them: LF ends a line, a CR before
// it is dropped, empty lines before the request line are skipped. Every
// limit is checked as the bytes come, so what a part refuses the whole
// refuses the same way.

// The largest URL and header (the request line aside) served.
constexpr std::size_t kMaxUrlBytes = 8 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderLines = 100;

struct HeadVerdict {
  // Wait for more of the header, let libmicrohttpd read it, or refuse it.
  enum class Kind { kIncomplete, kPass, kRefuse } kind = Kind::kPass;
  unsigned status = 0;  // an HTTP status, with kRefuse
  const char* message = "";
  // With kPass: the head's bytes (from the first byte given to the end of
  // the empty line that ends it), and how long its body is.
  std::size_t head_bytes = 0;
  std::uint64_t body_bytes = 0;  // Content-Length, 0 without one
  bool chunked = false;          // the body runs to its last chunk
};

// `data` is all of the request that has arrived, or the first `window`
// bytes of it when `window_full`: a head that does not end within the
// window is refused (the limits above make every head served fit in 32 KiB).
HeadVerdict CheckRequestHead(std::string_view data, bool window_full);

// The rules above that JsonApi holds libmicrohttpd's reading of a head to
// as well, each refusal written here once.
HeadVerdict UrlTooLong();      // 414
HeadVerdict HeaderTooLarge();  // 431
// How many of the headers a proxy in front might read another way a head
// gives.
struct HeaderCounts {
  int lengths = 0;  // Content-Length
  int hosts = 0;
  int origins = 0;
  int encodings = 0;  // Transfer-Encoding
};
// Host, Origin or Transfer-Encoding given twice, or the body's length given
// twice (two Content-Length, or one beside Transfer-Encoding): 400.
HeadVerdict CheckRepeatedHeaders(const HeaderCounts& counts);
// A Transfer-Encoding other than chunked: 501.
HeadVerdict CheckEncodingServed(std::string_view value);

// A Transfer-Encoding header's value is exactly "chunked" (any case, blanks
// around it): the one coding served; "gzip, chunked" and the like are not.
bool TransferEncodingIsChunked(std::string_view value);
