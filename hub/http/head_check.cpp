#include "http/head_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/header_text.h"

namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kContentTooLarge = 413;
constexpr unsigned kUriTooLong = 414;
constexpr unsigned kHeaderTooLarge = 431;
constexpr unsigned kNotImplemented = 501;
constexpr unsigned kVersionNotSupported = 505;

// A request line holds the URL, a method and the version.
constexpr std::size_t kMaxRequestLineBytes = kMaxUrlBytes + 64;
// Empty lines before the request line that are skipped.
constexpr int kMaxEmptyLinesBefore = 8;

HeadVerdict Refuse(unsigned status, const char* message) {
  return HeadVerdict{HeadVerdict::Kind::kRefuse, status, message};
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\0' || !IsTokenChar(c)) return false;
  }
  return true;
}

// "METHOD URI HTTP/x.y", as libmicrohttpd reads it: the version after the
// last space, spaces inside the URI tolerated; HTTP/1.x only.
HeadVerdict CheckRequestLine(std::string_view line) {
  std::size_t space = line.find(' ');
  std::size_t last = line.rfind(' ');
  if (space == std::string_view::npos || !IsToken(line.substr(0, space))) {
    return Refuse(kBadRequest, "The request line is malformed.");
  }
  std::string_view rest = line.substr(space);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::string_view version = line.substr(last + 1);
  if (rest.empty() || rest.size() == version.size()) {
    return Refuse(kBadRequest,
                  "The request line needs a path and an HTTP version.");
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      !digit(version[5]) || version[6] != '.' || !digit(version[7])) {
    return Refuse(kBadRequest, "The request line's HTTP version is malformed.");
  }
  if (version[5] != '1') {
    return Refuse(kVersionNotSupported,
                  "Only HTTP/1.0 and HTTP/1.1 are served.");
  }
  if (TrimBlanks(rest.substr(0, rest.size() - version.size())).size() >
      kMaxUrlBytes) {
    return UrlTooLong();
  }
  return HeadVerdict{};
}

// All digits (libmicrohttpd takes no blank after them), and at most
// 2^64 - 1, which libmicrohttpd can hold.
HeadVerdict CheckContentLength(std::string_view value, std::uint64_t* bytes) {
  if (value.empty() ||
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return Refuse(kBadRequest, "Content-Length is not a number.");
  }
  std::string_view number =
      value.substr(std::min(value.find_first_not_of('0'), value.size()));
  if (number.size() > 20 ||
      (number.size() == 20 && number > "18446744073709551615")) {
    return Refuse(kContentTooLarge, kBodyTooLarge);
  }
  *bytes = std::strtoull(std::string(number).c_str(), nullptr, 10);
  return HeadVerdict{};
}

// The chunk-size lines of a chunked body, as far as they are in `body`:
// hexadecimal digits, then an optional ";extension".
HeadVerdict CheckChunks(std::string_view body) {
  std::size_t at = 0;
  while (true) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return HeadVerdict{};
    std::string_view size = body.substr(at, end - at);
    size = size.substr(0, size.find_first_of(";\r"));
    if (size.empty() || size.size() > 15 ||
        size.find_first_not_of("0123456789abcdefABCDEF") !=
            std::string_view::npos) {
      return Refuse(kBadRequest,
                    "A chunk size of the body is not a hexadecimal number.");
    }
    std::uint64_t count = std::strtoull(std::string(size).c_str(), nullptr, 16);
    // A chunk not yet all in: its end, and the size after it, are
    // libmicrohttpd's to read.
    if (count == 0 || count > body.size() - (end + 1)) return HeadVerdict{};
    at = end + 1 + count;
    if (body.substr(at, 2) != "\r\n") return HeadVerdict{};
    at += 2;
  }
}

// What the header lines so far have said.
struct HeaderState {
  bool any_header = false;
  bool in_checked = false;  // the last one may not be continued
  bool chunked = false;
  std::uint64_t body_bytes = 0;
  std::size_t bytes = 0;  // of the header lines, their line ends included
  std::size_t lines = 0;
  HeaderCounts counts;
};

// The one Transfer-Encoding served, written so that libmicrohttpd reads it
// as a proxy in front does.
HeadVerdict CheckTransferEncoding(std::string_view value, HeaderState& state) {
  HeadVerdict served = CheckEncodingServed(value);
  if (served.kind != HeadVerdict::Kind::kPass) return served;
  if (TrimBlanks(value).size() != value.size()) {
    return Refuse(kBadRequest,
                  "Transfer-Encoding must say chunked, with no blanks after "
                  "it.");
  }
  state.chunked = true;
  return HeadVerdict{};
}

// The headers a proxy in front might read another way than libmicrohttpd.
// `value` is what follows the colon and the blanks after it.
HeadVerdict CheckField(std::string_view name, std::string_view value,
                       HeaderState& state) {
  bool length = EqualsIgnoringCase(name, "Content-Length");
  bool host = EqualsIgnoringCase(name, "Host");
  bool origin = EqualsIgnoringCase(name, "Origin");
  bool encoding = EqualsIgnoringCase(name, "Transfer-Encoding");
  state.in_checked = length || host || origin || encoding;
  state.counts.lengths += length;
  state.counts.hosts += host;
  state.counts.origins += origin;
  state.counts.encodings += encoding;
  HeadVerdict repeated = CheckRepeatedHeaders(state.counts);
  if (repeated.kind != HeadVerdict::Kind::kPass) return repeated;
  if (length) return CheckContentLength(value, &state.body_bytes);
  if (encoding) return CheckTransferEncoding(value, state);
  return HeadVerdict{};
}

// One header line (without its line end).
HeadVerdict CheckHeaderLine(std::string_view line, HeaderState& state) {
  if (line.find('\r') != std::string_view::npos) {
    return Refuse(kBadRequest, "A header line holds a carriage return.");
  }
  if (line[0] == ' ' || line[0] == '\t') {
    if (!state.any_header || state.in_checked) {
      return Refuse(kBadRequest, "A header line is malformed.");
    }
    return HeadVerdict{};
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return Refuse(kBadRequest, "A header line has no colon.");
  }
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) {
    return Refuse(kBadRequest, "A header name is not a single word.");
  }
  state.any_header = true;
  return CheckField(name, SkipBlanks(line.substr(colon + 1)), state);
}

// A header line's bytes count against the header's limits before the line
// is looked at, whole or not, so that a part of the header is refused as
// the whole is.
HeadVerdict CountHeaderBytes(std::size_t bytes, bool whole,
                             HeaderState& state) {
  state.bytes += bytes;
  if (state.bytes > kMaxHeaderBytes) return HeaderTooLarge();
  if (whole && ++state.lines > kMaxHeaderLines) {
    return Refuse(kHeaderTooLarge,
                  "The request's header has more than 100 lines.");
  }
  return HeadVerdict{};
}

HeadVerdict CheckRequestLineBytes(std::size_t bytes) {
  return bytes > kMaxRequestLineBytes ? UrlTooLong() : HeadVerdict{};
}

HeadVerdict Passed(std::size_t head_bytes, const HeaderState& state) {
  HeadVerdict verdict;
  verdict.head_bytes = head_bytes;
  verdict.body_bytes = state.body_bytes;
  verdict.chunked = state.chunked;
  return verdict;
}

}  // namespace

HeadVerdict UrlTooLong() { return Refuse(kUriTooLong, "The URL is too long."); }

HeadVerdict HeaderTooLarge() {
  return Refuse(kHeaderTooLarge, "The request's header is too large.");
}

HeadVerdict CheckRepeatedHeaders(const HeaderCounts& counts) {
  if (counts.hosts > 1 || counts.origins > 1 || counts.encodings > 1) {
    return Refuse(kBadRequest,
                  "A request gives Host, Origin and Transfer-Encoding once "
                  "at most.");
  }
  if (counts.lengths > 1 || (counts.lengths > 0 && counts.encodings > 0)) {
    return Refuse(kBadRequest,
                  "Give the body's length once: one Content-Length, or "
                  "chunked encoding alone.");
  }
  return HeadVerdict{};
}

HeadVerdict CheckEncodingServed(std::string_view value) {
  if (TransferEncodingIsChunked(value)) return HeadVerdict{};
  return Refuse(kNotImplemented,
                "Only the chunked Transfer-Encoding is taken.");
}

bool TransferEncodingIsChunked(std::string_view value) {
  return EqualsIgnoringCase(TrimBlanks(value), "chunked");
}

HeadVerdict CheckRequestHead(std::string_view data, bool window_full) {
  std::size_t at = 0;
  bool request_line = false;
  int empty_before = 0;
  HeaderState state;
  while (true) {
    std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos) {
      // A line not yet whole counts against the limits already (but a lone
      // CR, which may yet be the empty line that ends the head).
      std::string_view tail = data.substr(at);
      std::size_t bytes = tail == "\r" ? 0 : tail.size();
      HeadVerdict verdict = request_line ? CountHeaderBytes(bytes, false, state)
                                         : CheckRequestLineBytes(bytes);
      if (verdict.kind != HeadVerdict::Kind::kPass) return verdict;
      return window_full ? HeaderTooLarge()
                         : HeadVerdict{HeadVerdict::Kind::kIncomplete, 0, ""};
    }
    std::size_t bytes = end + 1 - at;
    std::string_view line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.empty() && request_line) break;
    if (line.empty()) {
      if (++empty_before > kMaxEmptyLinesBefore) {
        return Refuse(kBadRequest, "The request line is malformed.");
      }
      continue;
    }
    HeadVerdict verdict = request_line ? CountHeaderBytes(bytes, true, state)
                                       : CheckRequestLineBytes(bytes);
    if (verdict.kind == HeadVerdict::Kind::kPass) {
      verdict =
          request_line ? CheckHeaderLine(line, state) : CheckRequestLine(line);
    }
    if (verdict.kind != HeadVerdict::Kind::kPass) return verdict;
    request_line = true;
  }
  if (state.chunked) {
    HeadVerdict chunks = CheckChunks(data.substr(at));
    if (chunks.kind != HeadVerdict::Kind::kPass) return chunks;
  }
  return Passed(at, state);
}
