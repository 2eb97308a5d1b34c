#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A house letter, 'A'-'P', always upper case once parsed.
struct HouseCode {
  char letter = 'A';
  bool operator==(HouseCode other) const { return letter == other.letter; }
  bool operator!=(HouseCode other) const { return letter != other.letter; }
  bool operator<(HouseCode other) const { return letter < other.letter; }
  std::string Text() const { return std::string(1, letter); }
};

// A unit address: house letter 'A'-'P' (upper case) and unit 1-16. Text
// that comes in (a path, a topic, a file, an option) is parsed into one
// once; from there on codes compare as values.
struct UnitCode {
  char house;
  int unit;
  bool operator==(const UnitCode& other) const {
    return house == other.house && unit == other.unit;
  }
  bool operator!=(const UnitCode& other) const { return !(*this == other); }
  // A1 < A2 < A16 < B1: by house, then by unit number.
  bool operator<(const UnitCode& other) const {
    return house != other.house ? house < other.house : unit < other.unit;
  }
  HouseCode House() const { return HouseCode{house}; }
  // "A1".
  std::string Text() const {
    return std::string(1, house) + std::to_string(unit);
  }
  // "a1": as MQTT topics and entity ids carry it.
  std::string LowerText() const {
    return std::string(1, static_cast<char>(house - 'A' + 'a')) +
           std::to_string(unit);
  }
};

template <>
struct std::hash<UnitCode> {
  std::size_t operator()(const UnitCode& code) const {
    return std::hash<int>()(code.house * 32 + code.unit);
  }
};

// "A1", "p16" (either case) to a code; anything else, such as "A0", "A17",
// "Q1", "A01", "A1ON" or "", gives nothing.
std::optional<UnitCode> ParseUnitCode(std::string_view text);
// "A" or "p" (either case) to a house; anything else gives nothing.
std::optional<HouseCode> ParseHouseCode(std::string_view text);
// Text that came in as a code (or house letter) and is none, as a refusal
// names it: in upper case, as codes are shown ("z99" gives "Z99").
std::string ShownAsCode(std::string_view typed);
