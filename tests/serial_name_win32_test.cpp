#include <gtest/gtest.h>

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
