#include "http/head_check.h"

#include <gtest/gtest.h>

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
      {kPost + "Content-Length: 0011 \r\n\r\n", "pass"},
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

// A header longer than the window is passed on whole (libmicrohttpd then
// refuses it as too large); a bad line inside the window is still refused.
TEST(HeadCheckTest, AFullWindowPassesWhatIsNotYetWhole) {
  std::string big = kGet + "X-Big: " + std::string(40000, 'a');
  EXPECT_EQ(Verdict(big, true), "pass");
  EXPECT_EQ(Verdict(big, false), "wait");
  EXPECT_EQ(Verdict(kGet + "Bogus\r\n" + std::string(40000, 'a'), true), "400");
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
