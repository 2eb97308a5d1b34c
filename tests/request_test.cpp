#include "request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cm17a.h"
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
  // The server held the log at the connection, as it does, and logged its
  // lines (kOpening) behind kEarlier, the log of the request before.
  bool held = false;
  bool openingWritten = false;  // and wrote it out before the request came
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
  std::vector<uint32_t> words;     // the command word of every frame sent
  std::vector<std::string> calls;  // every call on the port
};

const char kDialout[] = "Permission denied (add the user to the dialout group)";
const char kPeer[] = "192.168.1.20";
const std::string kEarlier = "Sent 4 bytes\n";
const std::string kOpening =
    std::string("calling accept()\nconnection from ") + kPeer + "\n";

// One request on COM port 1. Without a `status` of the caller's the server
// has sent no frame yet.
Served Serve(FakeClient& client, bool portOpens = true,
             FrameStatus* status = nullptr, const char* failure = kDialout) {
  FrameStatus fresh = {};
  if (status == nullptr) status = &fresh;
  theClient = &client;
  FakeSerialGuard fake(portOpens, failure);
  testing::internal::CaptureStdout();
  if (client.held) {
    LogText(kEarlier.c_str());
    LogHold();
    LogText(kOpening.c_str());
    if (client.openingWritten) LogFlush();
  }
  HandleRequest(&kFakeConnection, 7, kPeer, 1, kListing, CommandStr,
                trimmed_CommandStr, buf, status);
  LogFlush();  // the server's part once the request is done
  fflush(stdout);
  Served served = {testing::internal::GetCapturedStdout(),
                   client.reply,
                   {},
                   fake.port().calls};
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

Served Serve(const std::string& request, bool portOpens = true,
             FrameStatus* status = nullptr, const char* failure = kDialout) {
  FakeClient client;
  client.pieces = {request};
  return Serve(client, portOpens, status, failure);
}

const char kStarted[] = "2026-05-01 12:00:00 UTC, pid 4711";
const time_t kStartTime = 1777636800;  // 2026-05-01 12:00:00 UTC

std::string ComPort1() {
  char device[80];
  SerialDeviceName(1, device, sizeof device);
  return device;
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
      // Only the text STATUS itself asks for the status.
      {"status\n", "status", {}},
      {"STATUS\r\n", "STATUS\r", {}},
      {"STATUSX\n", "STATUSX", {}},
      {"STATUS", "STATU", {}},
      {" STATUS\n", " STATUS", {}},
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
      {"STATUS\n", "\nCommandStr=STATUS...\nOK no frame sent yet\n", 21},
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
  const std::string kFailure =
      "lampsrv: cannot open " + ComPort1() +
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

// One server's life, request after request on the status it keeps: what
// STATUS answers and every call it makes on the port, and the failure line
// each other request logs. Each request finds the port opening or not as
// `opens` says, with `failure` as the reason.
TEST(Request, StatusSaysWhatBecameOfTheLastFrame) {
  const std::string kDevice = ComPort1();
  const char kGone[] = "No such file or directory";
  const std::string kDialoutLine =
      "lampsrv: cannot open " + kDevice + ": " + kDialout;
  const std::string kGoneLine =
      "lampsrv: cannot open " + kDevice + ": " + kGone;
  const std::vector<std::string> kNone;
  const std::vector<std::string> kRefusedTrial = {"open " + kDevice};
  const std::vector<std::string> kTrial = {"open " + kDevice, "close"};
  const struct {
    std::string request;
    bool opens;
    const char* failure;
    std::string reply;
    std::vector<std::string> calls;  // of STATUS on the port
    std::string logged;              // the failure line of another request
  } kSteps[] = {
      // Nothing known yet: the port is not tried, though it would fail.
      {"STATUS\n", false, kDialout, "OK no frame sent yet\n", kNone, ""},
      {"A1ON\n", true, kDialout, "A1ON", {}, ""},
      // A working port is not touched, whatever it would do now.
      {"STATUS\n", false, kDialout, "OK last frame sent\n", kNone, ""},
      // No frame, so nothing changes: an invalid command, a listing, a count
      // of 0.
      {"XYZ\n", false, kDialout, "XYZ", {}, ""},
      {"LOAD\n", false, kDialout, kListing, {}, ""},
      {"ADIM0\n", false, kDialout, "ADIM0", {}, ""},
      {"STATUS\n", false, kDialout, "OK last frame sent\n", kNone, ""},
      // The FAIL line is the line the refused frames logged.
      {"ADIM2\n", false, kDialout, "ADIM2", {}, kDialoutLine},
      {"STATUS\n", false, kDialout, "FAIL " + kDialoutLine + "\n",
       kRefusedTrial, ""},
      // Each STATUS tries again and gives the reason of its own trial.
      {"STATUS\n", false, kGone, "FAIL " + kGoneLine + "\n", kRefusedTrial, ""},
      // Plugged in again: an open and a close, no line set, no pause.
      {"STATUS\n", true, kGone, "OK port opens again\n", kTrial, ""},
      // Known to open now: not tried again.
      {"STATUS\n", false, kGone, "OK port opens again\n", kNone, ""},
      {"B2OFF\n", true, kDialout, "B2OFF", {}, ""},
      {"STATUS\n", false, kDialout, "OK last frame sent\n", kNone, ""},
      {"A1ON\n", false, kGone, "A1ON", {}, kGoneLine},
      {"STATUS\n", true, kDialout, "OK port opens again\n", kTrial, ""},
  };
  FrameStatus status = {};
  for (const auto& step : kSteps) {
    Served served = Serve(step.request, step.opens, &status, step.failure);
    EXPECT_EQ(served.reply, step.reply) << step.request;
    if (step.request != "STATUS\n") {
      size_t at = served.console.find("lampsrv: ");
      std::string logged =
          at == std::string::npos
              ? ""
              : served.console.substr(at, served.console.find('\n', at) - at);
      EXPECT_EQ(logged, step.logged) << step.request;
      continue;
    }
    EXPECT_EQ(served.calls, step.calls) << step.reply;
    // The answer is the request's line in the log.
    EXPECT_NE(served.console.find("\nCommandStr=STATUS...\n" + step.reply +
                                  kStarsClose),
              std::string::npos)
        << served.console;
  }
}

TEST(Request, StatusFailLineIsTheLoggedLineWhateverTheDeviceIsCalled) {
  // A device name that would break the line: the log and STATUS both keep
  // it on one line, the same one.
  Cm17aUseDevicePath("/dev/tty\nUSB0");
  FrameStatus status = {};
  Served frame = Serve("A1ON\n", false, &status);
  Served answer = Serve("STATUS\n", false, &status);
  Cm17aUseDevicePath(nullptr);
  const std::string kLine =
      std::string("lampsrv: cannot open /dev/tty USB0: ") + kDialout;
  EXPECT_NE(frame.console.find("\n" + kLine + "\n"), std::string::npos)
      << frame.console;
  EXPECT_EQ(answer.reply, "FAIL " + kLine + "\n");
}

TEST(Request, StatusNamesTheStartAtTheEndOfItsLine) {
  FrameStatus named = {};
  SetStatusStart(&named, kStartTime, 4711);
  EXPECT_STREQ(named.started, kStarted);
  const std::string kStart = std::string("; started ") + kStarted + "\n";
  const struct {
    const char* name;
    FrameStatus::Outcome outcome;
    bool opens;  // at STATUS's trial of a failed port
    const char* reason;
    std::string reply;
  } kCases[] = {
      {"no frame", FrameStatus::kNoFrameYet, false, kDialout,
       "OK no frame sent yet" + kStart},
      {"sent", FrameStatus::kSent, false, kDialout,
       "OK last frame sent" + kStart},
      {"opens again", FrameStatus::kOpenFailed, true, kDialout,
       "OK port opens again" + kStart},
      {"fails", FrameStatus::kOpenFailed, false, kDialout,
       "FAIL lampsrv: cannot open " + ComPort1() + ": " + kDialout + kStart},
  };
  for (const auto& c : kCases) {
    FrameStatus status = named;
    status.outcome = c.outcome;
    EXPECT_EQ(Serve("STATUS\n", c.opens, &status, c.reason).reply, c.reply)
        << c.name;
  }
  // The longest failure line there can be (the longest device name and a
  // long reason) is kept whole, the start behind it.
  const std::string kLongDevice = "/dev/" + std::string(100, 'd');
  const std::string kLongReason(300, 'r');
  Cm17aUseDevicePath(kLongDevice.c_str());
  FrameStatus status = named;
  Served frame = Serve("A1ON\n", false, &status, kLongReason.c_str());
  Served answer = Serve("STATUS\n", false, &status, kLongReason.c_str());
  Cm17aUseDevicePath(nullptr);
  size_t at = frame.console.find("lampsrv: cannot open /dev/ddd");
  ASSERT_NE(at, std::string::npos) << frame.console;
  std::string line =
      frame.console.substr(at, frame.console.find('\n', at) - at);
  EXPECT_GT(line.size(), 200u);
  EXPECT_EQ(answer.reply, "FAIL " + line + kStart);
}

// At each connection the server holds the log (server.cpp): a STATUS
// then takes one line in place of the connection's lines and its own, and
// every other request, or a STATUS whose lines went out already, its whole
// log as before.
TEST(Request, StatusTakesOneLineOfLog) {
  const std::string kFrom = std::string("STATUS from ") + kPeer + ": ";
  const std::string kStart = std::string("; started ") + kStarted;
  const std::string kFailLine =
      "lampsrv: cannot open " + ComPort1() + ": " + kDialout;
  const struct {
    const char* name;
    std::string request;
    FrameStatus::Outcome outcome;
    bool opens;
    bool openingWritten;
    bool sendFails;
    std::string console;  // after kEarlier
  } kCases[] = {
      {"status", "STATUS\n", FrameStatus::kNoFrameYet, true, false, false,
       kFrom + "OK no frame sent yet" + kStart + "\n"},
      {"failing port", "STATUS\n", FrameStatus::kOpenFailed, false, false,
       false, kFrom + "FAIL " + kFailLine + kStart + "\n"},
      {"send fails", "STATUS\n", FrameStatus::kSent, true, false, true,
       kFrom + "OK last frame sent" + kStart + " (send() failed; err=10054)\n"},
      {"slow client", "STATUS\n", FrameStatus::kSent, true, true, false,
       kOpening + kStarsOpen + "\nCommandStr=STATUS...\nOK last frame sent" +
           kStart + "\n" + kStarsClose + "Sent 62 bytes\n"},
      {"other request", "A1ON\n", FrameStatus::kSent, true, false, false,
       kOpening + kStarsOpen + "\nCommandStr=A1ON...\n" + kStarsClose +
           "Sent 4 bytes\n"},
      {"not quite STATUS", "STATUS\r\n", FrameStatus::kSent, true, false, false,
       kOpening + kStarsOpen + "\nCommandStr=STATUS\r...\n" + kStarsClose +
           "Sent 7 bytes\n"},
  };
  for (const auto& c : kCases) {
    FrameStatus status = {};
    SetStatusStart(&status, kStartTime, 4711);
    status.outcome = c.outcome;
    FakeClient client;
    client.pieces = {c.request};
    client.held = true;
    client.openingWritten = c.openingWritten;
    client.sendFails = c.sendFails;
    Served served = Serve(client, c.opens, &status);
    EXPECT_EQ(served.console, kEarlier + c.console) << c.name;
  }
}

TEST(ServerLog, OnlyWhatIsStillGatheredIsTakenBack) {
  static const std::string kLong(kLogBufferSize + 1, 'x');
  const struct {
    const char* name;
    void (*between)();  // after the hold and a line logged
    bool takenBack;
  } kCases[] = {
      {"gathered", [] {}, true},
      {"written", [] { LogFlush(); }, false},
      {"written behind a long text", [] { LogText(kLong.c_str()); }, false},
      {"held again", [] { LogHold(); }, true},  // only what follows
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStdout();
    LogText("kept\n");
    LogHold();
    LogText("held\n");
    c.between();
    LogText("more\n");
    bool takenBack = LogTakeBack();
    LogFlush();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(takenBack, c.takenBack) << c.name;
    EXPECT_EQ(console.find("more") == std::string::npos, c.takenBack) << c.name;
    EXPECT_EQ(console.find("kept\n"), 0u) << c.name;
  }
  // A line left open at the hold is open again after the take-back.
  testing::internal::CaptureStdout();
  LogText("ABRIGHT");
  LogHold();
  LogText("\nheld\n");
  EXPECT_TRUE(LogTakeBack());
  LogStartLine();
  LogFlush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ABRIGHT\n");
}
