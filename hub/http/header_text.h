#pragma once

#include <string_view>

// Header names and values compare in ASCII alone, whatever the locale, and
// blanks around a value are spaces and tabs.

char LowerAscii(char c);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
std::string_view SkipBlanks(std::string_view text);  // the leading ones
std::string_view TrimBlanks(std::string_view text);  // on both sides
