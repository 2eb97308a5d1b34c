#include "http/routes.h"

#include "http/header_text.h"

bool IsApiPath(std::string_view path) {
  return path == "/api" || path.substr(0, 5) == "/api/";
}

Route MatchRoute(std::string_view path) {
  if (!IsApiPath(path)) return Route{Route::Kind::kAsset, "", "GET, HEAD"};
  if (path == "/api/pages") return Route{Route::Kind::kPages, "", "GET, HEAD"};
  if (path == "/api/events") return Route{Route::Kind::kEvents, "", "GET"};
  struct Prefix {
    std::string_view text;
    Route::Kind kind;
  };
  for (Prefix prefix : {Prefix{"/api/units/", Route::Kind::kUnit},
                        Prefix{"/api/houses/", Route::Kind::kHouse}}) {
    if (path.substr(0, prefix.text.size()) != prefix.text) continue;
    std::string_view target = path.substr(prefix.text.size());
    if (target.empty() || target.find('/') != std::string_view::npos) break;
    Route route{prefix.kind, std::string(target), "POST"};
    if (prefix.kind == Route::Kind::kUnit) route.unit = ParseUnitCode(target);
    if (prefix.kind == Route::Kind::kHouse)
      route.house = ParseHouseCode(target);
    return route;
  }
  return Route{Route::Kind::kNoApi, "", ""};
}

bool MethodAllowed(const Route& route, std::string_view method) {
  if (route.kind == Route::Kind::kNoApi) return true;  // 404 comes first
  std::string_view allow = route.allow;
  while (!allow.empty()) {
    std::size_t comma = allow.find(',');
    if (TrimBlanks(allow.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 1);
  }
  return false;
}
