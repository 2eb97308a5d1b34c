#pragma once

#include <string_view>

#include "core/unit_code.h"

// Codes as tests write them: Code("A1"), House("B"). Only for text that is
// a code; anything else throws.
inline UnitCode Code(std::string_view text) {
  return ParseUnitCode(text).value();
}
inline HouseCode House(std::string_view text) {
  return ParseHouseCode(text).value();
}
inline HouseCode House(char letter) { return House({&letter, 1}); }
