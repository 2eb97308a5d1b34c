#include "http/request_source.h"

#include <sys/socket.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/net_address.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Parses an object body; nothing when it is too long, not JSON or not an
// object (`error` says which).
std::optional<Json> ParseObject(std::string_view body, std::string* error) {
  if (body.size() > kMaxBodyBytes) {
    *error = kBodyTooLarge;
    return std::nullopt;
  }
  // The parser takes a NUL byte for the end of its input, and would accept
  // whatever follows it.
  Json value = Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || body.find('\0') != std::string_view::npos) {
    *error = "The request body is not valid JSON.";
    return std::nullopt;
  }
  if (!value.is_object()) {
    *error = "The request body must be a JSON object.";
    return std::nullopt;
  }
  return value;
}

// A whole number that fits an int (JSON integers only: 3.0 is not one).
std::optional<int> WholeNumber(const Json& value) {
  constexpr std::int64_t kLow = std::numeric_limits<int>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<int>::max();
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(kHigh)) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n >= kLow && n <= kHigh) return static_cast<int>(n);
  }
  return std::nullopt;
}

std::string Dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson UnitObject(const UnitView& unit) {
  OrderedJson object;
  object["code"] = unit.code.Text();
  object["label"] = unit.label;
  object["kind"] = unit.kind == UnitKind::kLight ? "light" : "switch";
  if (unit.state.on) {
    object["on"] = *unit.state.on;
  } else {
    object["on"] = nullptr;
  }
  if (unit.kind == UnitKind::kLight && unit.state.level) {
    object["level"] = *unit.state.level;
  } else {
    object["level"] = nullptr;
  }
  object["pending"] = unit.pending;
  if (unit.note.empty()) {
    object["note"] = nullptr;
  } else {
    object["note"] = unit.note;
  }
  return object;
}

OrderedJson TextOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

void AddStatus(OrderedJson* document, const HubStatus& status) {
  (*document)["lampsrv"] = status.lampsrv_up ? "up" : "down";
  (*document)["transmitter"] = TextOrNull(status.transmitter);
  (*document)["saving"] = TextOrNull(status.saving);
  (*document)["listing"] = TextOrNull(status.listing);
}

// Splits a Host header or an origin's authority into its name and port
// (nothing when the port is left out). Names keep their case; an IPv6
// literal comes without its brackets, with `bracketed` set.
struct Authority {
  std::string_view name;
  std::optional<int> port;
  bool bracketed = false;
};

std::optional<Authority> SplitAuthority(std::string_view text) {
  Authority authority;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.name = text.substr(1, close - 1);
    authority.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    authority.name = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view()
                                           : text.substr(colon);
    for (char c : authority.name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
  }
  if (authority.name.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    authority.port = port;
  }
  return authority;
}

// "[::1]" must be IPv6, a bare literal IPv4.
bool IsIpLiteral(const Authority& authority) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(std::string(authority.name), 0, &address,
                              &length) &&
         address.ss_family == (authority.bracketed ? AF_INET6 : AF_INET);
}

// Lower case, without the one trailing dot a fully qualified name may have.
std::string CanonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string canonical;
  for (char c : name) canonical += Lower(c);
  return canonical;
}

struct HouseCommandName {
  std::string_view name;
  HouseCommand command;
  bool takes_steps;
};
constexpr HouseCommandName kHouseCommands[] = {
    {"dim", HouseCommand::kDim, true},
    {"bright", HouseCommand::kBright, true},
    {"all_lights_on", HouseCommand::kAllLightsOn, false},
    {"all_lights_off", HouseCommand::kAllLightsOff, false},
    {"all_units_on", HouseCommand::kAllUnitsOn, false},
    {"all_units_off", HouseCommand::kAllUnitsOff, false},
};

}  // namespace

UnitBody ParseUnitBody(std::string_view body) {
  UnitBody parsed;
  std::optional<Json> object = ParseObject(body, &parsed.error);
  if (!object) return parsed;
  if (object->size() != 1) {
    parsed.error = "Give exactly one of \"on\" or \"level\".";
    return parsed;
  }
  auto field = object->begin();
  if (field.key() == "on") {
    if (!field->is_boolean()) {
      parsed.error = "\"on\" must be true or false.";
      return parsed;
    }
    parsed.target = UnitTarget{field->get<bool>() ? UnitTarget::Kind::kOn
                                                  : UnitTarget::Kind::kOff};
  } else if (field.key() == "level") {
    std::optional<int> level = WholeNumber(*field);
    if (!level) {
      parsed.error = "\"level\" must be a whole number.";
      return parsed;
    }
    parsed.target = UnitTarget{UnitTarget::Kind::kLevel, *level};
  } else {
    parsed.error =
        "Unknown field \"" + field.key() + "\": give \"on\" or \"level\".";
  }
  return parsed;
}

HouseBody ParseHouseBody(std::string_view body) {
  HouseBody parsed;
  std::optional<Json> object = ParseObject(body, &parsed.error);
  if (!object) return parsed;
  auto command = object->find("command");
  if (command == object->end() || !command->is_string()) {
    parsed.error =
        "\"command\" must be one of dim, bright, all_lights_on, "
        "all_lights_off, all_units_on, all_units_off.";
    return parsed;
  }
  const HouseCommandName* known = nullptr;
  for (const HouseCommandName& entry : kHouseCommands) {
    if (command->get_ref<const std::string&>() == entry.name) known = &entry;
  }
  if (known == nullptr) {
    parsed.error =
        "\"command\" must be one of dim, bright, all_lights_on, "
        "all_lights_off, all_units_on, all_units_off.";
    return parsed;
  }
  for (auto field = object->begin(); field != object->end(); ++field) {
    if (field.key() == "command") continue;
    if (field.key() == "steps" && known->takes_steps) continue;
    parsed.error = field.key() == "steps"
                       ? "\"steps\" goes only with dim and bright."
                       : "Unknown field \"" + field.key() + "\".";
    return parsed;
  }
  if (known->takes_steps) {
    auto steps = object->find("steps");
    std::optional<int> count;
    if (steps != object->end()) count = WholeNumber(*steps);
    if (!count) {
      parsed.error = std::string("\"") + std::string(known->name) +
                     "\" needs \"steps\", a whole number.";
      return parsed;
    }
    parsed.steps = *count;
  }
  parsed.command = known->command;
  return parsed;
}

bool IsJsonContentType(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  return EqualsIgnoringCase(Trim(content_type.substr(0, semicolon)),
                            "application/json");
}

bool HostAllowed(std::string_view host,
                 const std::vector<std::string>& allowed_hosts) {
  std::optional<Authority> authority = SplitAuthority(Trim(host));
  if (!authority) return false;
  if (authority->bracketed) return IsIpLiteral(*authority);
  if (IsIpLiteral(*authority)) return true;
  std::string name = CanonicalName(authority->name);
  if (name.empty()) return false;
  if (name == "localhost") return true;
  for (const std::string& allowed : allowed_hosts) {
    if (CanonicalName(allowed) == name) return true;
  }
  return false;
}

namespace {

// The scheme of an origin ("http" or "https", lower case) and the rest.
std::optional<std::pair<std::string_view, std::string_view>> SplitOrigin(
    std::string_view origin) {
  origin = Trim(origin);
  for (std::string_view scheme :
       {std::string_view("http"), std::string_view("https")}) {
    std::size_t length = scheme.size() + 3;
    if (origin.size() > length &&
        EqualsIgnoringCase(origin.substr(0, scheme.size()), scheme) &&
        origin.substr(scheme.size(), 3) == "://") {
      return std::make_pair(scheme, origin.substr(length));
    }
  }
  return std::nullopt;  // "null", other schemes
}

}  // namespace

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  auto split = SplitOrigin(origin);
  if (!split) return false;
  int default_port = split->first == "http" ? 80 : 443;
  std::optional<Authority> from = SplitAuthority(split->second);
  std::optional<Authority> to = SplitAuthority(Trim(host));
  if (!from || !to || from->bracketed != to->bracketed) return false;
  return CanonicalName(from->name) == CanonicalName(to->name) &&
         from->port.value_or(default_port) == to->port.value_or(default_port);
}

bool OriginMatches(std::string_view origin, std::string_view scheme,
                   std::string_view host) {
  auto split = SplitOrigin(origin);
  return split && EqualsIgnoringCase(split->first, Trim(scheme)) &&
         OriginMatchesHost(origin, host);
}

SourceVerdict CheckSource(const RequestSource& source,
                          const std::vector<std::string>& allowed_hosts,
                          const IngressForwarding* ingress) {
  // Under ingress the browser named Home Assistant, whatever its name; only
  // the Supervisor reaches this listener, so DNS rebinding cannot.
  std::optional<std::string_view> host = source.host;
  if (ingress && ingress->forwarded_host) host = ingress->forwarded_host;
  if (!host || (ingress ? !SplitAuthority(Trim(*host))
                        : !HostAllowed(*host, allowed_hosts))) {
    return SourceVerdict::kBadHost;
  }
  // Following a link from another site to the remote is harmless: the
  // other site cannot read the page, and the page changes nothing.
  bool reading = source.method == "GET" || source.method == "HEAD";
  if (reading && !IsApiPath(source.path) && source.sec_fetch_mode &&
      EqualsIgnoringCase(*source.sec_fetch_mode, "navigate") &&
      (!source.sec_fetch_dest ||
       EqualsIgnoringCase(*source.sec_fetch_dest, "document"))) {
    return SourceVerdict::kAllowed;
  }
  if (source.sec_fetch_site &&
      !EqualsIgnoringCase(Trim(*source.sec_fetch_site), "same-origin") &&
      !EqualsIgnoringCase(Trim(*source.sec_fetch_site), "none")) {
    return SourceVerdict::kCrossSite;
  }
  if (source.origin) {
    bool same = ingress ? OriginMatches(
                              *source.origin,
                              ingress->forwarded_proto.value_or("http"), *host)
                        : OriginMatchesHost(*source.origin, *host);
    if (!same) return SourceVerdict::kCrossSite;
  }
  return SourceVerdict::kAllowed;
}

bool TokenMatches(std::string_view given, std::string_view expected) {
  std::size_t difference = given.size() ^ expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    unsigned char want =
        expected.empty()
            ? 0
            : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= static_cast<unsigned char>(given[i]) ^ want;
  }
  return difference == 0;
}

bool AuthorizationMatches(std::optional<std::string_view> authorization,
                          std::string_view token) {
  if (!authorization) return false;
  std::string_view text = Trim(*authorization);
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos ||
      !EqualsIgnoringCase(text.substr(0, space), "bearer")) {
    return false;
  }
  return TokenMatches(Trim(text.substr(space)), token);
}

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
    if (Trim(allow.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 1);
  }
  return false;
}

std::string UnitJson(const UnitView& unit) { return Dump(UnitObject(unit)); }

std::string PagesJson(const std::vector<PageView>& pages, int dim_steps,
                      const HubStatus& status) {
  OrderedJson document;
  OrderedJson list = OrderedJson::array();
  for (const PageView& page : pages) {
    OrderedJson units = OrderedJson::array();
    for (const UnitView& unit : page.units) units.push_back(UnitObject(unit));
    OrderedJson entry;
    entry["title"] = page.title;
    entry["units"] = std::move(units);
    list.push_back(std::move(entry));
  }
  document["pages"] = std::move(list);
  document["dim_steps"] = dim_steps;
  AddStatus(&document, status);
  return Dump(document);
}

std::string HouseReplyJson(HouseCode house,
                           const std::vector<UnitView>& units) {
  OrderedJson document;
  document["house"] = house.Text();
  OrderedJson list = OrderedJson::array();
  for (const UnitView& unit : units) list.push_back(UnitObject(unit));
  document["units"] = std::move(list);
  return Dump(document);
}

std::string LampsrvJson(const HubStatus& status) {
  OrderedJson document;
  AddStatus(&document, status);
  return Dump(document);
}

std::string ErrorJson(std::string_view message) {
  OrderedJson document;
  document["error"] = std::string(message);
  return Dump(document);
}

std::string EventText(std::string_view name, std::string_view data) {
  std::string text = "event: ";
  text += name;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  return text;
}
