#include <gtest/gtest.h>

#include "serial.h"

TEST(SerialDeviceName, ComPortNIsTtySNMinusOne) {
  const struct {
    int number;
    const char* name;
  } kCases[] = {{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {10, "/dev/ttyS9"},
                {0, ""},           {-1, ""},          {-2147483647 - 1, ""}};
  char name[80];
  for (const auto& c : kCases) {
    SerialDeviceName(c.number, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.number;
  }
}

TEST(SystemSerialPort, AbsentOrNonTerminalDevicesDoNotOpen) {
  for (const char* device :
       {"", "/dev/ttyS-1", "/nonexistent/tty", "/dev/null"}) {
    EXPECT_EQ(kSystemSerialPort.open(device), kNoSerialPort) << device;
  }
}
