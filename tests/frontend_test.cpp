/*
 * Runs LampsrvMain in process with made-up arguments and checks its exit code, its two output
 * streams and what reached the fake port. The cases cover the usage text, commands sent directly,
 * a port that won't open and the parsing of the first argument. No real device is touched, because
 * a FakeSerialGuard is in place before each run.
 */
#include "frontend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_serial.h"

namespace {

struct Outcome {
  int exitCode;
  std::string output;
  std::string errors;  // standard error
};

// Builds argv as main would get it: the program name first and a null pointer last, which argc
// leaves out. {"1"} therefore gives an argc of 2. The casts only fit the parameter type; the
// literals must not be written to.
Outcome RunLampsrv(std::vector<const char*> args) {
  std::vector<char*> argv = {const_cast<char*>("lampsrv")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int exitCode = LampsrvMain(static_cast<int>(argv.size() - 1), argv.data());
  fflush(stdout);
  fflush(stderr);
  std::string output = testing::internal::GetCapturedStdout();
  return {exitCode, output, testing::internal::GetCapturedStderr()};
}

const char kUsage[] =
    "usage: lampsrv [COM] [port] or [command] <command> <...>\n"
    "\n"
    "       [COM] = com port of cm17a device\n"
    "\n"
    "       [port] = port the server will listen on\n"
    "\n"
    "       Instead of the [port] put commands to send to the cm17a\n"
    "       [command] = command(s) to send (ie A1ON B2OFF ADIM ABRIGHT)\n"
    "\n";

}  // namespace

TEST(Usage, FewerThanTwoArgumentsPrintUsageAndTouchNoPort) {
  FakeSerialGuard fake;
  for (std::vector<const char*> args :
       {std::vector<const char*>{}, std::vector<const char*>{"1"}}) {
    Outcome run = RunLampsrv(args);
    EXPECT_EQ(run.output, kUsage);
    EXPECT_EQ(run.exitCode, 0);
  }
  EXPECT_TRUE(fake.port().calls.empty());
}

// An invalid command is reported and skipped without changing the exit code, and the empty text
// counts as one. Only the two valid commands open the port, once each.
TEST(DirectMode, SendsInOrderAndReportsInvalidCommands) {
  FakeSerialGuard fake;
  Outcome run = RunLampsrv({"2", "A1ON", "XYZ", "", "B2OFF"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output,
            "XYZ is an invalid command.\n"
            " is an invalid command.\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(fake.port().devices.size(), 2u);
  std::string bits = DecodeBits(fake.port().phases);
  // Two frames of 41 bit times each; the second reset shows as '?'.
  ASSERT_EQ(bits.size(), 81u);
  // The 16-bit command word follows 16 leading bits. A second frame starts 41 characters on, after
  // the 40 bits of the first and the '?' of its own reset.
  EXPECT_EQ(bits.substr(16, 16), "0110000000000000");       // A1ON
  EXPECT_EQ(bits.substr(41 + 16, 16), "0111000000110000");  // B2OFF
}

// A second argument of 0 or 65536 is no listening port, so the run stays in direct mode and
// rejects it as a command.
TEST(DirectMode, PortNumbersOutsideServerRangeAreCommands) {
  FakeSerialGuard fake;
  Outcome run = RunLampsrv({"1", "0"});
  EXPECT_EQ(run.output, "0 is an invalid command.\n");
  EXPECT_EQ(run.exitCode, 0) << "no valid command, so none failed";
  EXPECT_EQ(RunLampsrv({"1", "65536", "-5"}).output,
            "65536 is an invalid command.\n-5 is an invalid command.\n");
  EXPECT_TRUE(fake.port().calls.empty());
}

TEST(DirectMode, PortThatCannotBeOpenedEndsTheRunWithItsReason) {
  const char* const kReasons[] = {
      "Permission denied (add the user to the dialout group)",
      "No such file or directory",
      "Device or resource busy (another lampsrv held it for 5 seconds)",
  };
  char port9[80];
  // Asking SerialDeviceName for the name keeps the expected message free of any one platform's
  // naming.
  SerialDeviceName(9, port9, sizeof port9);
  for (const char* reason : kReasons) {
    FakeSerialGuard fake(/*opens=*/false, reason);
    // XYZ is reported before A1ON meets the closed port. The run stops there, so QQ is never
    // reported as invalid.
    Outcome run = RunLampsrv({"9", "XYZ", "A1ON", "B2OFF", "QQ"});
    EXPECT_EQ(run.exitCode, 1) << reason;
    EXPECT_EQ(run.output, "XYZ is an invalid command.\n") << reason;
    EXPECT_EQ(run.errors, std::string("lampsrv: cannot open ") + port9 + ": " +
                              reason + "\n");
    EXPECT_EQ(fake.port().calls.size(), 1u) << "B2OFF is never tried";
  }
}

// Text without a leading number gives port 0, and " 3x" gives 3. Port 0 is not refused beforehand:
// its name still goes to open.
TEST(DirectMode, FirstArgumentIsParsedLikeAtoi) {
  FakeSerialGuard fake;
  RunLampsrv({"COM1", "A1ON"});
  RunLampsrv({" 3x", "A1ON"});
  char port0[80], port3[80];
  SerialDeviceName(0, port0, sizeof port0);
  SerialDeviceName(3, port3, sizeof port3);
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(fake.port().devices.size(), 2u);
  EXPECT_EQ(fake.port().devices[0], port0);
  EXPECT_EQ(fake.port().devices[1], port3);
}
