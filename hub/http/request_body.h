#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/translate.h"
#include "http/body_limit.h"

// The bodies of the API's commands, read for their shape alone.

// POST /api/units/{code}: {"on":true}, {"on":false} or {"level":N} with N a
// whole number; nothing else (no other keys). The shape only: the hub checks
// the unit and the level's range.
struct UnitBody {
  std::optional<UnitTarget> target;  // empty: `error` says why
  std::string error;
};
UnitBody ParseUnitBody(std::string_view body);

// POST /api/houses/{letter}: {"command":"dim"|"bright","steps":N} with N a
// whole number, or {"command":"all_lights_on"} (all_lights_off,
// all_units_on, all_units_off) without steps. The hub checks the house and
// the range of steps.
struct HouseBody {
  std::optional<HouseCommand> command;  // empty: `error` says why
  int steps = 0;
  std::string error;
};
HouseBody ParseHouseBody(std::string_view body);

// "application/json", in any case, with or without parameters.
bool IsJsonContentType(std::string_view content_type);
