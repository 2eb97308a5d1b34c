/*
 * Checks how Win32 serial device names are built from port numbers, and that a failed open returns
 * kNoSerialPort and leaves a readable reason in SerialOpenFailure().
 */
#include <gtest/gtest.h>

#include <string>

#include "serial.h"

TEST(SerialDeviceName, ComPortNIsDotBackslashComN) {
  const struct {
    int number;
    const char* name;
  } kCases[] = {{1, "\\\\.\\COM1"},
                {12, "\\\\.\\COM12"},
                {0, "\\\\.\\COM0"},
                {-1, "\\\\.\\COM-1"}};
  char name[80];
  for (const auto& c : kCases) {
    SerialDeviceName(c.number, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.number;
  }
}

TEST(SystemSerialPort, AbsentPortDoesNotOpenAndSaysWhyInOneLine) {
  // Resets the shared reason so text from an earlier open can't satisfy the checks below.
  SerialSetOpenFailure("");
  EXPECT_EQ(kSystemSerialPort.open("\\\\.\\COM99"), kNoSerialPort);
  std::string reason = SerialOpenFailure();
  // Must be ASSERT: calling back() on an empty string is undefined.
  ASSERT_FALSE(reason.empty());
  // It follows "cannot open \\.\COM99: " on a line of its own.
  EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
  EXPECT_NE(reason.back(), '.') << reason;
  EXPECT_EQ(kSystemSerialPort.open(""), kNoSerialPort);
  EXPECT_STREQ(SerialOpenFailure(), "no such port");
}
