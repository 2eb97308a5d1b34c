#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/translate.h"

// What one message on a unit's set topic asks for. Home Assistant's JSON
// light sends an object ({"state":"ON"}, {"state":"ON","brightness":12},
// {"state":"OFF"}), its switch the plain text ON or OFF; both forms are
// taken for either kind of unit, so a person at mosquitto_pub can use them.
//
//   {"state":"ON"}                  on (a light keeps its level)
//   {"state":"ON","brightness":L}   level L (0 is off)
//   {"state":"OFF",...}             off, whatever else the object holds
//   ON, OFF                         on, off
//
// "ON" and "OFF" in either case, white space around the payload ignored,
// other keys of the object (transition, flash, ...) ignored. Brightness is
// the level itself: a light is announced with brightness_scale equal to the
// dim steps. Whether the unit takes that level (in range, not a switch) is
// the hub's to say when the command is submitted. Anything that is no
// command gives nothing, with `error` saying why.
std::optional<UnitTarget> ParseMqttCommand(std::string_view payload,
                                           std::string* error);

// Longer payloads are refused unread.
constexpr std::size_t kMaxMqttCommandBytes = 1024;
