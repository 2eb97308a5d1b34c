#pragma once

// Reads a decimal number the way atoi does (leading white space, an
// optional sign, digits up to the first non-digit; no digits read as 0),
// except that a value too large for an int saturates at INT_MAX or INT_MIN
// instead of overflowing.
int SaturatingAtoi(const char* text);
