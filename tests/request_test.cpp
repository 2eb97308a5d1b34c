#include "request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_serial.h"
#include "protocol.h"
#include "server_log.h"

namespace {

// A scripted client: each receive returns the next piece, then the close.
struct FakeClient {
  std::vector<std::string> pieces;
  size_t next = 0;
  bool recvFails = false;  // the receive after the last piece fails
  bool sendFails = false;
  int waitResult = 1;  // what a wait for more data gives
  int waits = 0;
  std::string reply;
  int sends = 0;
};

FakeClient* theClient = nullptr;

int FakeWait(NetSocket, int seconds, int) {
  EXPECT_EQ(seconds, 60);
  ++theClient->waits;
  return theClient->waitResult;
}

int FakeRecv(NetSocket, char* buf, int len) {
  EXPECT_EQ(len, 63999);
  if (theClient->next == theClient->pieces.size()) {
    return theClient->recvFails ? -1 : 0;
  }
  const std::string& piece = theClient->pieces[theClient->next++];
  memcpy(buf, piece.data(), piece.size());
  return static_cast<int>(piece.size());
}

int FakeSend(NetSocket, const char* buf, int len) {
  ++theClient->sends;
  if (theClient->sendFails) return -1;
  theClient->reply.assign(buf, static_cast<size_t>(len));
  return len;
}

int FakeLastError() { return 10054; }

const ConnectionOps kFakeConnection = {FakeWait, FakeRecv, FakeSend,
                                       FakeLastError};

const char kListing[] = "--PAGE--\nPorch\nB1\nPorch light\n";
const std::string kStarsOpen =
    "received:\n/*****************************************************\n";
const std::string kStarsClose =
    "\\*****************************************************\n";

char CommandStr[kRequestBufferSize];
char trimmed_CommandStr[kRequestBufferSize];
char buf[kRequestBufferSize];

bool AllZero(const char* buffer) {
  for (int i = 0; i < kRequestBufferSize; ++i) {
    if (buffer[i] != 0) return false;
  }
  return true;
}

struct Served {
  std::string console;
  std::string reply;
  std::vector<uint32_t> words;  // the command word of every frame sent
};

Served Serve(FakeClient& client, bool portOpens = true) {
  theClient = &client;
  FakeSerialGuard fake(portOpens,
                       "Permission denied (add the user to the "
                       "dialout group)");
  testing::internal::CaptureStdout();
  HandleRequest(&kFakeConnection, 7, 1, kListing, CommandStr,
                trimmed_CommandStr, buf);
  LogFlush();  // the server's part once the request is done
  fflush(stdout);
  Served served = {testing::internal::GetCapturedStdout(), client.reply, {}};
  EXPECT_EQ(client.sends, 1);
  EXPECT_TRUE(AllZero(CommandStr) && AllZero(trimmed_CommandStr) &&
              AllZero(buf))
      << "buffers are zero again";
  std::string bits = DecodeBits(fake.port().phases);
  for (size_t frame = 0; frame + 32 <= bits.size(); frame += 41) {
    served.words.push_back(std::stoul(bits.substr(frame + 16, 16), nullptr, 2));
  }
  theClient = nullptr;
  return served;
}

Served Serve(const std::string& request, bool portOpens = true) {
  FakeClient client;
  client.pieces = {request};
  return Serve(client, portOpens);
}

}  // namespace

TEST(Request, RepliesAndTransmissions) {
  const uint32_t kDim = 0x60B8, kBright = 0x60A8;
  const struct {
    std::string request;
    std::string reply;
    std::vector<uint32_t> words;
  } kCases[] = {
      {"A1ON\n", "A1ON", {0x6000}},
      {"B2OFF\n", "B2OFF", {0x7030}},
      {"AALON\n", "AALON", {0x6094}},
      {"LOAD\n", kListing, {}},
      {"LOA\n", kListing, {}},
      {"LOAxyz\n", kListing, {}},
      {"load\n", "load", {}},
      {"ADIM3\n", "ADIM3", {kDim, kDim, kDim}},
      {"ADIM\n", "ADIM", {}},
      {"ADIM-2\n", "ADIM-2", {}},
      {"ADIM 2\n", "ADIM 2", {kDim, kDim}},
      {"ADIM+2\n", "ADIM+2", {kDim, kDim}},
      {"ADIM2x\n", "ADIM2x", {kDim, kDim}},
      {"ADIMx\n", "ADIMx", {}},
      {"aDIM2\n", "aDIM2", {kDim, kDim}},
      {"QDIM2\n", "QDIM2", {}},
      {"ABRIGHT2\n", "ABRIGHT2", {kBright, kBright}},
      {"ABRIGHT\n", "ABRIGHT", {}},
      {"abright3\n", "abright3", {}},
      {"adim\n", "adim", {kDim}},
      {"ADIM3\r\n", "ADIM3\r", {kDim, kDim, kDim}},
      {"A1OFF\r\n", "A1OFF\r", {0x6000}},
      {"A1OFF", "A1OF", {0x6000}},
      {"A1ON\nB2OFF\n", "A1ON\nB2OFF", {0x6020}},
      {"\n", "", {}},
      {"A1ON%s%n\n", "A1ON%s%n", {0x6000}},
      {std::string("A1ON\n\0B2OFF\n", 12), "A1ON", {0x6000}},
      {std::string("\0A1ON\n", 6), "", {}},
      {"LO", "L", {}},
      {"D", "", {}},
  };
  for (const auto& c : kCases) {
    Served served = Serve(c.request);
    EXPECT_EQ(served.reply, c.reply) << c.request;
    EXPECT_EQ(served.words, c.words) << c.request;
  }
}

TEST(Request, ConsoleLogOfEachPath) {
  const struct {
    std::string request;
    std::string between;  // the console between the two star lines
    int sent;
  } kCases[] = {
      {"ADIM3\n", "\nCommandStr=ADIM3...\nDim Count=3\n", 5},
      {"ABRIGHT2\n", "\nCommandStr=ABRIGHT2...\nABRIGHT", 8},
      {"LOAD\n",
       std::string("\nCommandStr=LOAD...\nLOAD\nCommandStr,") + kListing + "<",
       30},
      {"A1ON\n", "\nCommandStr=A1ON...\n", 4},
      {"\n", "\nCommandStr=...\n", 0},
      {"ADIM\n", "\nCommandStr=ADIM...\nDim Count=0\n", 4},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Serve(c.request).console, kStarsOpen + c.between + kStarsClose +
                                            "Sent " + std::to_string(c.sent) +
                                            " bytes\n")
        << c.request;
  }
}

TEST(Request, ClientThatClosesAtOnceGetsZeroBytes) {
  FakeClient client;
  Served served = Serve(client);
  EXPECT_EQ(served.console, kStarsOpen + kStarsClose + "Sent 0 bytes\n");
  EXPECT_EQ(served.reply, "");
}

TEST(Request, FailedReceiveAndFailedSendAreLoggedAndSurvived) {
  FakeClient failing;
  failing.recvFails = true;
  EXPECT_EQ(Serve(failing).console, kStarsOpen + "recv() failed; err=10054\n" +
                                        kStarsClose + "Sent 0 bytes\n");
  FakeClient gone;
  gone.pieces = {"A1ON\n"};
  gone.sendFails = true;
  EXPECT_EQ(Serve(gone).console, kStarsOpen + "\nCommandStr=A1ON...\n" +
                                     kStarsClose +
                                     "send() failed; err=10054\n");
}

TEST(Request, FullReceiveIsFollowedByAnotherThatWaitsAtMostAMinute) {
  std::string full(63998, 'x');
  full += '\n';
  FakeClient closes;  // sends 63999 bytes, then closes its side
  closes.pieces = {full};
  Served served = Serve(closes);
  EXPECT_EQ(served.reply, full.substr(0, 63998));

  FakeClient holds;  // sends 63999 bytes, then neither sends nor closes
  holds.pieces = {full};
  holds.waitResult = 0;
  served = Serve(holds);
  EXPECT_EQ(served.reply, full.substr(0, 63998));

  FakeClient more;  // a second, shorter piece runs on into the first
  more.pieces = {full, "A1ON\n"};
  served = Serve(more);
  EXPECT_EQ(served.reply, "A1ON\n" + full.substr(5, 63998 - 5));
  EXPECT_EQ(closes.waits + holds.waits + more.waits, 3);
}

TEST(Request, BuffersAreCleanBetweenConnections) {
  EXPECT_EQ(Serve("A10OFF\n").reply, "A10OFF");
  Served next = Serve("A1ON\n");
  EXPECT_EQ(next.reply, "A1ON");
  EXPECT_EQ(next.words, std::vector<uint32_t>{0x6000});
}

TEST(Request, RepeatCountIsCappedAndTheCapLogged) {
  const uint32_t kDim = 0x60B8, kBright = 0x60A8;
  const struct {
    std::string request;
    uint32_t word;
    size_t frames;
    bool capped;
  } kCases[] = {
      {"ADIM2000000000\n", kDim, kMaxRepeatCount, true},
      {"ADIM99999999999999999999\n", kDim, kMaxRepeatCount, true},
      {"ABRIGHT33\n", kBright, kMaxRepeatCount, true},
      {"ADIM32\n", kDim, kMaxRepeatCount, false},
      {"ABRIGHT31\n", kBright, 31, false},
  };
  const std::string kCapLine = "Sending 32 steps, the most for one request\n";
  for (const auto& c : kCases) {
    Served served = Serve(c.request);
    EXPECT_EQ(served.words, std::vector<uint32_t>(c.frames, c.word))
        << c.request;
    EXPECT_EQ(served.console.find(kCapLine) != std::string::npos, c.capped)
        << served.console;
  }
  // The count is still logged as received, the cap on the line after it.
  EXPECT_NE(Serve("ADIM2000000000\n")
                .console.find("Dim Count=2000000000\n" + kCapLine),
            std::string::npos);
  // A bright's log line stays open until its frames; the cap starts a new one.
  EXPECT_NE(Serve("ABRIGHT40\n").console.find("\nABRIGHT\n" + kCapLine),
            std::string::npos);
}

TEST(Request, EveryFrameThePortRefusedIsLoggedAndTheReplyStaysTheEcho) {
  char device[80];
  SerialDeviceName(1, device, sizeof device);
  const std::string kFailure =
      std::string("lampsrv: cannot open ") + device +
      ": Permission denied (add the user to the dialout group)\n";
  const struct {
    std::string request;
    std::string reply;
    size_t failures;
  } kCases[] = {
      {"A1ON\n", "A1ON", 1},
      {"ADIM3\n", "ADIM3", 3},
      {"LOAD\n", kListing, 0},
  };
  for (const auto& c : kCases) {
    Served served = Serve(c.request, false);
    EXPECT_EQ(served.reply, c.reply);
    EXPECT_TRUE(served.words.empty());
    size_t failures = 0;
    for (size_t at = served.console.find(kFailure); at != std::string::npos;
         at = served.console.find(kFailure, at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, c.failures) << served.console;
  }
}
