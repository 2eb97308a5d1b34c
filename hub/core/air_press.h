#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/translate.h"
#include "core/unit_code.h"

// What one X10 RF frame asks of the house's modules, read from the CM17A's
// 16-bit word it carries (rf_word.h gives the word of the 32 bits heard).
// Remotes and lampsrv send the same unit words; for the house functions they
// differ in the second byte: a remote sends 0x98 for dim, 0x88 for bright,
// 0x90 for all lights on and 0x80 for all units off, lampsrv (src/
// cm17a_command.cpp) 0xB8, 0xA8, 0x94 (all lights on), 0x84 (all lights
// off), 0x91 (all units on) and 0x80.
struct AirPress {
  enum class Kind { kOn, kOff, kHouse };
  Kind kind = Kind::kOn;
  HouseCode house;
  UnitCode unit{'A', 1};                      // kOn and kOff only
  HouseCommand command = HouseCommand::kDim;  // kHouse only
  bool operator==(const AirPress& other) const {
    return kind == other.kind && house == other.house &&
           (!HasUnit() || unit == other.unit) &&
           (kind != Kind::kHouse || command == other.command);
  }
  bool Stepped() const {
    return kind == Kind::kHouse &&
           (command == HouseCommand::kDim || command == HouseCommand::kBright);
  }
  bool HasUnit() const { return kind == Kind::kOn || kind == Kind::kOff; }
};

// The press of `word`; empty for a word that is none of the above.
std::optional<AirPress> PressOfWord(uint16_t word);

// The word lampsrv sends for one of its requests ("A1ON", "B2OFF", "ADIM5",
// "AALON"); empty for text that is none.
std::optional<uint16_t> WordOfRequest(const std::string& request);

// Whether a receiver running rtl_433 reports a frame of `word` at all: it
// reads the second byte's 0x04, 0x02 and 0x01 bits as always zero, and
// drops lampsrv's all lights on, all lights off and all units on.
bool ReceiverReports(uint16_t word);

// The press as Home Assistant's event entity names it: "A1 on", "A1 off",
// "A dim", "A bright", "A all lights on", "A all units off"; "" for lampsrv's
// all lights off and all units on, which no remote sends.
std::string EventTypeOf(const AirPress& press);
// Every event type of `house`, in that order, units 1 to 16 first.
std::vector<std::string> EventTypesOf(HouseCode house);
