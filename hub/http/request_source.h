#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub_view.h"
#include "core/translate.h"
#include "http/body_limit.h"

// The web API's rules that need no socket: request bodies, the Host, Origin
// and Sec-Fetch-* checks, the token, the routes and the JSON documents.
// http_server.h describes the protocol these implement.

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

// What the browser says about where a request comes from. Absent headers
// are empty optionals.
struct RequestSource {
  std::string_view method;  // "GET"
  std::string_view path;    // "/api/pages"
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
  std::optional<std::string_view> sec_fetch_mode;
  std::optional<std::string_view> sec_fetch_dest;
};
// Home Assistant's ingress: the Supervisor's proxy forwards the browser's
// own headers (Host, Origin, Sec-Fetch-*) with X-Forwarded-Host and
// X-Forwarded-Proto naming Home Assistant's origin. Only the ingress
// listener passes these; elsewhere X-Forwarded-* count for nothing.
struct IngressForwarding {
  std::optional<std::string_view> forwarded_host;
  std::optional<std::string_view> forwarded_proto;
};
enum class SourceVerdict {
  kAllowed,
  kBadHost,    // 421: Host missing, malformed, or a name not allowed
  kCrossSite,  // 403: Origin or Sec-Fetch-Site says another site
};
// With `ingress`, any Host (Home Assistant's own name) is taken, and an
// Origin must be Home Assistant's.
SourceVerdict CheckSource(const RequestSource& source,
                          const std::vector<std::string>& allowed_hosts,
                          const IngressForwarding* ingress = nullptr);

// A Host header ("192.168.1.10:8081", "[::1]", "localhost", "Lamp.Home")
// that is an IP literal, localhost, or one of `allowed_hosts` (any case).
bool HostAllowed(std::string_view host,
                 const std::vector<std::string>& allowed_hosts);
// "http://lamp.home:8081" against the Host "lamp.home:8081"; a port left
// out on either side is the scheme's default (80 for http, 443 for https).
bool OriginMatchesHost(std::string_view origin, std::string_view host);
// The same, and the origin's scheme is `scheme` ("http" or "https").
bool OriginMatches(std::string_view origin, std::string_view scheme,
                   std::string_view host);

// Compares in time that depends only on the length of `given`, never on
// where it first differs from `expected`.
bool TokenMatches(std::string_view given, std::string_view expected);
// The Authorization header "Bearer <token>" (scheme in any case).
bool AuthorizationMatches(std::optional<std::string_view> authorization,
                          std::string_view token);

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

// The documents of http_server.h, each one line. Bytes that are not UTF-8
// in labels and titles come out as U+FFFD.
std::string UnitJson(const UnitView& unit);
std::string PagesJson(const std::vector<PageView>& pages, int dim_steps,
                      const HubStatus& status);
std::string HouseReplyJson(HouseCode house, const std::vector<UnitView>& units);
std::string LampsrvJson(const HubStatus& status);
std::string ErrorJson(std::string_view message);
// "event: unit\ndata: {...}\n\n"
std::string EventText(std::string_view name, std::string_view data);
