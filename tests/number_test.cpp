/*
 * Checks that SaturatingAtoi skips leading white space, takes one sign, stops at the first
 * non-digit and clamps to the int range.
 */
#include "number.h"

#include <gtest/gtest.h>

#include <climits>

TEST(SaturatingAtoi, ReadsLikeAtoiAndSaturates) {
  // The limits are tested in pairs: 2147483647 is read exactly, and 2147483648 clamps to it.
  const struct {
    const char* text;
    int value;
  } kCases[] = {
      {"3", 3},
      {" \t\n\v\f\r42", 42},
      {"+7", 7},
      {"-7", -7},
      {"8080x", 8080},
      {"COM3", 0},
      {"", 0},
      {"-", 0},
      {"+ 1", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", INT_MAX},
      {"-2147483649", INT_MIN},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SaturatingAtoi(c.text), c.value) << '"' << c.text << '"';
  }
}
