#include "http/head_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// "pass", "wait", or the refusal's status.
std::string Verdict(const std::string& data, bool window_full = false) {
  HeadVerdict verdict = CheckRequestHead(data, window_full);
  switch (verdict.kind) {
    case HeadVerdict::Kind::kPass:
      return "pass";
    case HeadVerdict::Kind::kIncomplete:
      return "wait";
    case HeadVerdict::Kind::kRefuse:
      EXPECT_STRNE(verdict.message, "") << data;
      return std::to_string(verdict.status);
  }
  return "?";
}

const std::string kGet = "GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kPost =
    "POST /api/units/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\n";
const std::string kChunkedBody = "b\r\n{\"on\":true}\r\n0\r\n\r\n";

TEST(HeadCheckTest, RequestLines) {
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "pass"},
      {"GET / HTTP/1.0\n\n", "pass"},              // LF alone ends lines
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", "pass"},  // empty lines first
      {"GET /a b HTTP/1.1\r\n\r\n", "pass"},       // a space in the URI
      {"GET / HTTP/2.5\r\n\r\n", "505"},
      {"GET / HTTP/0.9\r\n\r\n", "505"},
      {"GET /api/pages\r\n\r\n", "400"},  // no version
      {"GET\r\n\r\n", "400"},
      {"GET  HTTP/1.1\r\n\r\n", "400"},   // no path
      {"G(T / HTTP/1.1\r\n\r\n", "400"},  // not a token
      {"GET / HTTP/1.12\r\n\r\n", "400"},
      {"GET / HTTP/x.1\r\n\r\n", "400"},
      {"GET / HTTP/1.1", "wait"},  // line not whole
      {"", "wait"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.data), c.expected) << c.data;
}

TEST(HeadCheckTest, HeaderLines) {
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {kGet + "\r\n", "pass"},
      {kGet + "X-A: b\r\n c\r\n\r\n", "pass"},  // a continued line
      {kGet + "Bogus\r\n\r\n", "400"},
      {kGet + "X Y: z\r\n\r\n", "400"},
      {kGet + ": z\r\n\r\n", "400"},
      {kGet + "X-A: b\rc\r\n\r\n", "400"},  // a bare CR
      {kGet + "X-A: b\r\r\n\r\n", "400"},
      {kGet + "Host: evil.example\r\n\r\n", "400"},
      {kGet + "host: 127.0.0.1\r\n\r\n", "400"},  // names in any case
      {kGet + "Origin: http://a\r\nOrigin: http://b\r\n\r\n", "400"},
      {kGet + "Origin: http://a\r\n\r\n", "pass"},
      {kGet + " continued\r\n\r\n", "400"},  // continues the checked Host
      {"GET / HTTP/1.1\r\n continued\r\n\r\n", "400"},  // continues nothing
      {kGet + "X-A: b", "wait"},
      {kGet + "X-A: b\r\n", "wait"},
      {kGet + "Bogus", "wait"},  // may yet become "Bogus: ..."
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.data), c.expected) << c.data;
}

TEST(HeadCheckTest, BodyLengthAndCoding) {
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {kPost + "Content-Length: 11\r\n\r\n", "pass"},
      {kPost + "Content-Length:\t0011\r\n\r\n", "pass"},
      // libmicrohttpd answers a blank after the digits in HTML.
      {kPost + "Content-Length: 0011 \r\n\r\n", "400"},
      {kPost + "Content-Length: 11\t\r\n\r\n", "400"},
      {kPost + "Content-Length: 11\r\nContent-Length: 11\r\n\r\n", "400"},
      {kPost + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {kPost + "Transfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\n",
       "400"},
      {kPost + "Content-Length: -1\r\n\r\n", "400"},
      {kPost + "Content-Length: 1 1\r\n\r\n", "400"},
      {kPost + "Content-Length:\r\n\r\n", "400"},
      {kPost + "Content-Length: 18446744073709551615\r\n\r\n", "pass"},
      {kPost + "Content-Length: 18446744073709551616\r\n\r\n", "413"},
      {kPost + "Content-Length: 99999999999999999999\r\n\r\n", "413"},
      {kPost + "Content-Length: 000000000000000000000001\r\n\r\n", "pass"},
      {kPost + "Content-Length: 11\r\n +1\r\n\r\n", "400"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\n" + kChunkedBody, "pass"},
      {kPost + "Transfer-Encoding: Chunked\r\n\r\n" + kChunkedBody, "pass"},
      {kPost + "Transfer-Encoding:\t chunked\r\n\r\n" + kChunkedBody, "pass"},
      // A proxy reads these as chunked, libmicrohttpd does not.
      {kPost + "Transfer-Encoding: chunked  \r\n\r\n" + kChunkedBody, "400"},
      {kPost + "Transfer-Encoding: chunked\t\r\n\r\n" + kChunkedBody, "400"},
      {kPost + "Transfer-Encoding: xchunked\r\n\r\n" + kChunkedBody, "501"},
      {kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", "501"},
      {kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {kPost + "Transfer-Encoding: identity\r\n\r\n", "501"},
      {kPost + "Transfer-Encoding:\r\n\r\n", "501"},
      {kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
               "\r\n\r\n",
       "400"},
      {kPost + "Transfer-Encoding: chunked\r\n , gzip\r\n\r\n", "400"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\nb;ext=1\r\n" +
           "{\"on\":true}\r\n0\r\n\r\n",
       "pass"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\n1234567890abcdef0\r\n",
       "400"},  // more digits than any size
      // A later chunk size is checked once the chunk before it is in.
      {kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", "400"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\nzz", "pass"},
      // A chunk that reaches past the bytes in: passed, never read beyond.
      {kPost + "Transfer-Encoding: chunked\r\n\r\nb\r\n{\"on\":true}\r\n5\r\n"
               "\r\n",
       "pass"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\nffff\r\nab", "pass"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(c.data), c.expected) << c.data;
}

// The header's limits hold as the bytes come: a part over a limit is
// refused as the whole is, and nothing passed can fill the window.
TEST(HeadCheckTest, Limits) {
  auto lines = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += "X-" + std::to_string(i) + ": y\r\n";
    }
    return text;
  };
  std::string url(kMaxUrlBytes - 1, 'a');
  struct Case {
    std::string data;
    bool window_full;
    std::string expected;
  } cases[] = {
      // Host and 99 more lines; Host and 100 more.
      {kGet + lines(kMaxHeaderLines - 1) + "\r\n", false, "pass"},
      {kGet + lines(kMaxHeaderLines) + "\r\n", false, "431"},
      {kGet + lines(2000) + "\r\n", false, "431"},
      {kGet + lines(kMaxHeaderLines), false, "431"},  // before its end
      {kGet + "X-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n", false,
       "431"},
      {kGet + "X-Big: " + std::string(16 * 1024, 'a'), false, "431"},
      {kGet + "X-Big: " + std::string(16 * 1024 - 200, 'a') + "\r\n\r\n", false,
       "pass"},
      {"GET /" + url + " HTTP/1.1\r\n\r\n", false, "pass"},
      {"GET /" + url + "a HTTP/1.1\r\n\r\n", false, "414"},
      {"GET /" + url + std::string(100, 'a'), false, "414"},  // before its end
      {std::string(9, '\n') + "GET / HTTP/1.1\r\n\r\n", false, "400"},
      {kGet + "Bogus\r\n" + std::string(40000, 'a'), true, "400"},
      // A window full of a head that has not ended: never passed on.
      {kGet + "X-A: " + std::string(1000, 'a'), true, "431"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(c.data, c.window_full), c.expected)
        << c.data.substr(0, 80);
  }
}

// What libmicrohttpd is let read: the head's bytes and the body's length.
TEST(HeadCheckTest, APassedHeadSaysWhereItsRequestEnds) {
  struct Case {
    std::string data;
    std::size_t head_bytes;
    std::uint64_t body_bytes;
    bool chunked;
  } cases[] = {
      {kGet + "\r\n", kGet.size() + 2, 0, false},
      {"\r\n" + kGet + "\r\nGET / HTTP/1.1\r\n", kGet.size() + 4, 0, false},
      {kPost + "Content-Length: 11\r\n\r\n{\"on\":true}", kPost.size() + 22, 11,
       false},
      {kPost + "Content-Length: 18446744073709551615\n\n", kPost.size() + 38,
       UINT64_MAX, false},
      {kPost + "Transfer-Encoding: chunked\r\n\r\n" + kChunkedBody,
       kPost.size() + 30, 0, true},
  };
  for (const Case& c : cases) {
    HeadVerdict verdict = CheckRequestHead(c.data, false);
    ASSERT_EQ(verdict.kind, HeadVerdict::Kind::kPass) << c.data;
    EXPECT_EQ(verdict.head_bytes, c.head_bytes) << c.data;
    EXPECT_EQ(verdict.body_bytes, c.body_bytes) << c.data;
    EXPECT_EQ(verdict.chunked, c.chunked) << c.data;
  }
}

TEST(HeadCheckTest, TransferEncodingIsChunkedExactly) {
  EXPECT_TRUE(TransferEncodingIsChunked("chunked"));
  EXPECT_TRUE(TransferEncodingIsChunked(" CHUNKED\t"));
  EXPECT_FALSE(TransferEncodingIsChunked("chunked, chunked"));
  EXPECT_FALSE(TransferEncodingIsChunked("gzip, chunked"));
  EXPECT_FALSE(TransferEncodingIsChunked("xchunked"));
  EXPECT_FALSE(TransferEncodingIsChunked(""));
}

}  // namespace
