#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// rtl_433's events on MQTT (its `-F mqtt` output, one JSON object each):
// those of its X10 RF decoder carry "model":"X10-RF" and the frame's 32 bits
// in "data", as a signed 32-bit number (negative for houses whose first
// byte is 0x80 or more). Its names for the frame ("id", "channel", "state":
// "UNKNOWN" for lampsrv's own dim and bright words) are not gone by: the
// bits say it all.
struct Rtl433Event {
  enum class Verdict {
    kFrame,          // `word` holds the frame's command word
    kNotJson,        // no JSON object
    kOtherDevice,    // another decoder's event (a weather station, a tyre)
    kNoData,         // X10-RF without 32 bits of "data"
    kBadComplement,  // a byte and its complement do not match
  };
  Verdict verdict = Verdict::kNotJson;
  uint16_t word = 0;
};

Rtl433Event ReadRtl433Event(std::string_view payload);

// "not JSON", "no \"data\" of 32 bits", ...: for the log.
std::string VerdictText(Rtl433Event::Verdict verdict);
