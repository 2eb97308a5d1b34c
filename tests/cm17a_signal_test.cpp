#include <gtest/gtest.h>

#include "cm17a.h"
#include "fake_serial.h"

namespace {

const std::vector<std::string> kReset = {"CLRDTR", "CLRRTS", "sleep 15",
                                         "SETDTR", "SETRTS", "sleep 15"};
const char kHeaderBits[] = "1101010110101010";
const char kFooterBits[] = "10101101";

std::vector<std::string> ExpectedFrame(const char* device,
                                       const std::string& commandBits) {
  std::vector<std::string> calls = {std::string("open ") + device};
  calls.insert(calls.end(), kReset.begin(), kReset.end());
  for (const std::string& bits :
       {std::string(kHeaderBits), commandBits, std::string(kFooterBits)}) {
    std::vector<std::string> bitCalls = ExpectedBitCalls(bits);
    calls.insert(calls.end(), bitCalls.begin(), bitCalls.end());
  }
  calls.push_back("close");
  return calls;
}

size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& call : calls) n += call.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

TEST(Signalling, A1OnIsTheWholeFrameInOrder) {
  FakeSerialGuard fake;
  ASSERT_EQ(Cm17aSendCommand(1, "A1ON"), 1);
  const std::vector<std::string>& calls = fake.port().calls;
  EXPECT_EQ(calls,
            ExpectedFrame(fake.port().devices[0].c_str(), "0110000000000000"));
  // 4 reset operations and 4 per bit; 2 reset pauses and 2 per bit.
  EXPECT_EQ(calls.size() - 2 - Count(calls, "sleep"), 164u);
  EXPECT_EQ(Count(calls, "sleep 15"), 82u);
  EXPECT_EQ(fake.port().now_ms, 1230u);
  EXPECT_FALSE(fake.port().is_open);
}

TEST(Signalling, PhasesCarryTheBitsAndNeverDropBothLinesButInTheReset) {
  FakeSerialGuard fake;
  ASSERT_EQ(Cm17aSendCommand(1, "P16OFF"), 1);
  const std::vector<FakeSerialPhase>& phases = fake.port().phases;
  ASSERT_EQ(phases.size(), 82u);
  EXPECT_FALSE(phases[0].dtr || phases[0].rts) << "reset drops both lines";
  EXPECT_TRUE(phases[1].dtr && phases[1].rts) << "then idles";
  EXPECT_EQ(DecodeBits(phases),
            std::string(kHeaderBits) + "0011010001111000" + kFooterBits);
  for (size_t i = 2; i < phases.size(); i += 2) {
    EXPECT_TRUE(phases[i + 1].dtr && phases[i + 1].rts) << "bit ends idle";
  }
}

TEST(Signalling, ZeroCommandWordStillSendsSixteenZeroBits) {
  FakeSerialGuard fake;
  ASSERT_EQ(Cm17aSendCommand(3, "M1ON"), 1);
  EXPECT_EQ(DecodeBits(fake.port().phases),
            std::string(kHeaderBits) + "0000000000000000" + kFooterBits);
}

TEST(Signalling, InvalidTextNeverTouchesThePort) {
  FakeSerialGuard fake;
  EXPECT_EQ(Cm17aSendCommand(1, "Q1ON"), 0xFFFF);
  EXPECT_EQ(Cm17aSendCommand(1, ""), 0xFFFF);
  EXPECT_TRUE(fake.port().calls.empty());
}

TEST(Signalling, FailedOpenTouchesNothingElse) {
  FakeSerialGuard fake(/*opens=*/false);
  EXPECT_EQ(Cm17aSendCommand(1, "A1ON"), 0);
  ASSERT_EQ(fake.port().calls.size(), 1u);
  EXPECT_EQ(fake.port().calls[0].rfind("open ", 0), 0u);
}

TEST(Signalling, FailedOpenNamesTheDeviceAndTheReason) {
  char port1[80], port0[80];
  SerialDeviceName(1, port1, sizeof port1);
  SerialDeviceName(0, port0, sizeof port0);
  // A port number that names no device (POSIX) says so by its number.
  std::string port0Text = port0[0] == '\0'
                              ? "cannot open COM port 0: no such port"
                              : std::string("cannot open ") + port0 + ": busy";
  const struct {
    int port;
    const char* reason;
    std::string text;
  } kCases[] = {
      {1, "Permission denied (add the user to the dialout group)",
       std::string("cannot open ") + port1 +
           ": Permission denied (add the user to the dialout group)"},
      {1, "No such file or directory",
       std::string("cannot open ") + port1 + ": No such file or directory"},
      {0, "busy", port0Text},
      {1, "", std::string("cannot open ") + port1},
      // A reason over two lines still makes the one line of the log.
      {1, "The device is not ready\r\nTry again",
       std::string("cannot open ") + port1 +
           ": The device is not ready  Try again"},
  };
  for (const auto& c : kCases) {
    FakeSerialGuard fake(/*opens=*/false, c.reason);
    EXPECT_EQ(Cm17aSendCommand(c.port, "A1ON"), 0);
    EXPECT_EQ(Cm17aOpenFailureText(), c.text) << c.reason;
  }
}

TEST(Signalling, AReasonNeverOutlivesItsOpen) {
  FakeSerialGuard fake(/*opens=*/false, "Permission denied");
  ASSERT_EQ(Cm17aSendCommand(1, "A1ON"), 0);
  // A port layer that gives no reason must not inherit the last one.
  fake.port().open_failure = "";
  ASSERT_EQ(Cm17aSendCommand(1, "A1ON"), 0);
  EXPECT_EQ(std::string(Cm17aOpenFailureText()).find("Permission"),
            std::string::npos);
}

TEST(Signalling, PortIsOpenedAndClosedForEveryCommand) {
  FakeSerialGuard fake;
  for (const char* command : {"A1ON", "B2OFF", "ADIM"}) {
    EXPECT_EQ(Cm17aSendCommand(1, command), 1);
    EXPECT_FALSE(fake.port().is_open) << command;
  }
  EXPECT_EQ(Count(fake.port().calls, "open"), 3u);
  EXPECT_EQ(Count(fake.port().calls, "close"), 3u);
}

TEST(Signalling, LowerOperationsSendOnlyTheLowBits) {
  FakeSerialGuard fake;
  ASSERT_EQ(Cm17aStart(1), 1);
  Cm17aSendDword(0x12345678);
  unsigned wide = 0x1AD;
  Cm17aSendByte(static_cast<uint8_t>(wide));
  EXPECT_EQ(Cm17aStop(), 1);
  EXPECT_EQ(DecodeBits(fake.port().phases),
            "0101011001111000"
            "10101101");
}

TEST(Signalling, DevicePathReplacesTheNumberedPort) {
  FakeSerialGuard fake;
  Cm17aUseDevicePath("/dev/ttyUSB0");
  EXPECT_EQ(Cm17aSendCommand(0, "A1ON"), 1);
  Cm17aUseDevicePath(nullptr);
  EXPECT_EQ(Cm17aSendCommand(1, "A1ON"), 1);
  ASSERT_EQ(fake.port().devices.size(), 2u);
  EXPECT_EQ(fake.port().devices[0], "/dev/ttyUSB0");
  char name[80];
  SerialDeviceName(1, name, sizeof name);
  EXPECT_EQ(fake.port().devices[1], name);
}
