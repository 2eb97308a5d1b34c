/*
 * Builds the value digit by digit, checking the range before each step.
 */
#include "number.h"

#include <climits>

static bool IsAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

int SaturatingAtoi(const char* text) {
  while (IsAtoiSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // Accumulate as a negative number: its range reaches INT_MIN.
  int value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    if (value < (INT_MIN + digit) / 10) return negative ? INT_MIN : INT_MAX;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // With a 32-bit int, "2147483648" passes the loop's check and ends at INT_MIN, whose negation
  // would overflow.
  return value == INT_MIN ? INT_MAX : -value;
}
