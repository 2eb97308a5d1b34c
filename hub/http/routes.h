#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/unit_code.h"

// The API's paths and the methods each takes.

struct Route {
  enum class Kind { kAsset, kPages, kEvents, kUnit, kHouse, kNoApi };
  Kind kind;
  std::string target;  // kUnit: the code as given; kHouse: the letter
  // The methods the route takes, for 405's Allow.
  std::string_view allow;
  // The target parsed, here once, when it is a unit code (kUnit) or a house
  // letter (kHouse), in either case.
  std::optional<UnitCode> unit = std::nullopt;
  std::optional<HouseCode> house = std::nullopt;
};
// Any path outside /api/ is an asset (found or not); an unknown /api/ path
// is kNoApi.
Route MatchRoute(std::string_view path);
bool MethodAllowed(const Route& route, std::string_view method);
bool IsApiPath(std::string_view path);
