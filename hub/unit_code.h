#pragma once

#include <optional>
#include <string>
#include <string_view>

// A unit address: house letter 'A'-'P' and unit 1-16.
struct UnitCode {
  char house;
  int unit;
  bool operator==(const UnitCode& other) const {
    return house == other.house && unit == other.unit;
  }
};

// "A1", "p16" (either case) to a code; anything else, such as "A0", "A17",
// "Q1", "A01", "A1ON" or "", gives nothing.
std::optional<UnitCode> ParseUnitCode(std::string_view text);
// "A1": the house in upper case.
std::string UnitCodeText(UnitCode code);
