#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/net_address.h"
#include "codes.h"
#include "http/access_token.h"
#include "http/event_text.h"
#include "http/json_documents.h"
#include "http/peer_address.h"
#include "http/request_body.h"
#include "http/request_source.h"
#include "http/routes.h"

namespace {

// What a parsed unit body asks for: "on", "off", "level 12", or "error:"
// and the start of the message.
std::string Describe(const UnitBody& body) {
  if (!body.target) return "error:" + body.error;
  switch (body.target->kind) {
    case UnitTarget::Kind::kOn:
      return "on";
    case UnitTarget::Kind::kOff:
      return "off";
    case UnitTarget::Kind::kLevel:
      return "level " + std::to_string(body.target->level);
  }
  return "?";
}

TEST(UnitBodyTest, AcceptsOnlyTheThreeShapes) {
  struct Case {
    std::string body;
    std::string expected;  // exact, or an "error:" prefix of the message
  } cases[] = {
      {R"({"on":true})", "on"},
      {R"( { "on" : false } )", "off"},
      {R"({"level":0})", "level 0"},
      {R"({"level":32})", "level 32"},
      {R"({"level":12})", "level 12"},
      {R"({"level":33})", "level 33"},  // the hub checks the range
      {R"({"level":-1})", "level -1"},
      {R"({"level":12.0})", "error:\"level\" must be"},
      {R"({"level":1e1})", "error:\"level\" must be"},
      {R"({"level":"12"})", "error:\"level\" must be"},
      {R"({"level":18446744073709551615})", "error:\"level\" must be"},
      {R"({"level":4294967308})", "error:\"level\" must be"},  // 2^32 + 12
      {R"({"level":null})", "error:\"level\" must be"},
      {R"({"on":1})", "error:\"on\" must be true or false"},
      {R"({"on":"true"})", "error:\"on\" must be"},
      {R"({"on":true,"level":3})", "error:Give exactly one"},
      {R"({"on":true,"on":false})", "off"},  // the last duplicate counts
      {R"({})", "error:Give exactly one"},
      {R"({"brightness":3})", "error:Unknown field \"brightness\""},
      {R"([{"on":true}])", "error:The request body must be a JSON object"},
      {R"(true)", "error:The request body must be a JSON object"},
      {"", "error:The request body is not valid JSON"},
      {R"({"on":true)", "error:The request body is not valid JSON"},
      {R"({"on":true} x)", "error:The request body is not valid JSON"},
      {std::string("{\"on\":true}\0", 12),
       "error:The request body is not valid JSON"},
      {std::string("{\"on\":true}\0{\"level\":3}", 24),
       "error:The request body is not valid JSON"},
      {"{\"\xff\":true}", "error:The request body is not valid JSON"},
      {R"({"on":true /* c */})", "error:The request body is not valid JSON"},
      {"{\"on\":true}" + std::string(1100, ' '),
       "error:The request body is larger than 1 KiB"},
      {"{\"on\":true}" + std::string(1024 - 11, ' '), "on"},
  };
  for (const Case& c : cases) {
    std::string got = Describe(ParseUnitBody(c.body));
    if (c.expected.rfind("error:", 0) == 0) {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body;
    } else {
      EXPECT_EQ(got, c.expected) << c.body;
    }
  }
}

TEST(HouseBodyTest, CommandsAndSteps) {
  struct Case {
    std::string body;
    bool ok;
    HouseCommand command;
    int steps;
    std::string error;  // start of the message when !ok
  } cases[] = {
      {R"({"command":"dim","steps":3})", true, HouseCommand::kDim, 3, ""},
      {R"({"steps":32,"command":"bright"})", true, HouseCommand::kBright, 32,
       ""},
      {R"({"command":"all_lights_on"})", true, HouseCommand::kAllLightsOn, 0,
       ""},
      {R"({"command":"all_lights_off"})", true, HouseCommand::kAllLightsOff, 0,
       ""},
      {R"({"command":"all_units_on"})", true, HouseCommand::kAllUnitsOn, 0, ""},
      {R"({"command":"all_units_off"})", true, HouseCommand::kAllUnitsOff, 0,
       ""},
      {R"({"command":"dim"})",
       false,
       {},
       0,
       "\"dim\" needs \"steps\", a whole number."},
      // The hub checks the range.
      {R"({"command":"dim","steps":0})", true, HouseCommand::kDim, 0, ""},
      {R"({"command":"bright","steps":33})", true, HouseCommand::kBright, 33,
       ""},
      {R"({"command":"bright","steps":4294967297})",
       false,
       {},
       0,
       "\"bright\" needs"},
      {R"({"command":"dim","steps":2.5})", false, {}, 0, "\"dim\" needs"},
      {R"({"command":"all_units_on","steps":2})",
       false,
       {},
       0,
       "\"steps\" goes only with dim and bright."},
      {R"({"command":"dim","steps":2,"house":"A"})",
       false,
       {},
       0,
       "Unknown field \"house\"."},
      {R"({"command":"DIM","steps":2})", false, {}, 0, "\"command\" must be"},
      {R"({"command":"on"})", false, {}, 0, "\"command\" must be"},
      {R"({"command":3})", false, {}, 0, "\"command\" must be"},
      {R"({})", false, {}, 0, "\"command\" must be"},
      {R"("dim")", false, {}, 0, "The request body must be a JSON object"},
      {R"({"command":"dim",})", false, {}, 0, "The request body is not valid"},
  };
  for (const Case& c : cases) {
    HouseBody got = ParseHouseBody(c.body);
    ASSERT_EQ(got.command.has_value(), c.ok) << c.body << ": " << got.error;
    if (c.ok) {
      EXPECT_EQ(*got.command, c.command) << c.body;
      EXPECT_EQ(got.steps, c.steps) << c.body;
    } else {
      EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.body;
    }
  }
}

TEST(ContentTypeTest, OnlyJsonWithAnyParameters) {
  EXPECT_TRUE(IsJsonContentType("application/json"));
  EXPECT_TRUE(IsJsonContentType("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(IsJsonContentType(" application/json ;charset=UTF-8"));
  EXPECT_FALSE(IsJsonContentType("text/plain"));
  EXPECT_FALSE(IsJsonContentType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(IsJsonContentType("application/jsonp"));
  EXPECT_FALSE(IsJsonContentType("application/json-patch+json"));
  EXPECT_FALSE(IsJsonContentType(""));
}

TEST(HostTest, IpLiteralsLocalhostAndAllowedNames) {
  std::vector<std::string> allowed = {"lamp.home", "Hub.Lan."};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8081", true},
      {"192.168.1.10", true},
      {"[::1]:8081", true},
      {"[fe80::1]", true},
      {"localhost:8081", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"lamp.home:8081", true},
      {"LAMP.HOME", true},
      {"hub.lan", true},
      {"hub.lan.:80", true},
      {"evil.example:8081", false},  // a rebinding attacker's name
      {"lamp.home.evil.example", false},
      {"sub.lamp.home", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},  // not a literal the browser would send
      {"::1", false},    // IPv6 needs its brackets
      {"[::1", false},
      {"[not-ip]:80", false},
      {"lamp.home:", false},
      {"lamp.home:0", false},
      {"lamp.home:65536", false},
      {"lamp.home:80:80", false},
      {"lamp.home:8x", false},
      {"user@lamp.home", false},
      {"lamp.home/x", false},
      {"", false},
      {":8081", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, allowed), c.allowed) << c.host;
  }
  EXPECT_FALSE(HostAllowed("lamp.home", {}));
  // The address parser stops at a NUL; the header does not.
  EXPECT_FALSE(HostAllowed(std::string("[::\0\\evil]", 10), allowed));
  EXPECT_FALSE(HostAllowed(std::string("127.0.0.1\0x", 11), allowed));
}

TEST(OriginTest, MatchesSchemeHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:8081", "127.0.0.1:8081", true},
      {"http://Lamp.Home:8081", "lamp.home:8081", true},
      {"http://lamp.home", "lamp.home", true},
      {"http://lamp.home", "lamp.home:80", true},
      {"http://lamp.home:80", "lamp.home", true},
      {"https://lamp.home", "lamp.home:443", true},
      {"https://lamp.home", "lamp.home:80", false},
      {"http://[::1]:8081", "[::1]:8081", true},
      {"http://127.0.0.1:8082", "127.0.0.1:8081", false},
      {"http://evil.example", "127.0.0.1:8081", false},
      {"http://127.0.0.1", "127.0.0.1:8081", false},
      {"null", "127.0.0.1:8081", false},
      {"file://", "127.0.0.1:8081", false},
      {"ftp://127.0.0.1:8081", "127.0.0.1:8081", false},
      {"http://127.0.0.1:8081/", "127.0.0.1:8081", false},
      {"", "127.0.0.1:8081", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.match)
        << c.origin << " vs " << c.host;
  }
}

TEST(SourceTest, RefusesOtherSitesAndForeignHosts) {
  const std::string_view kHost = "192.168.1.10:8081";
  struct Case {
    const char* name;
    RequestSource source;
    SourceVerdict verdict;
  } cases[] = {
      {"curl",
       {"GET", "/api/pages", kHost, {}, {}, {}, {}},
       SourceVerdict::kAllowed},
      {"no Host", {"GET", "/", {}, {}, {}, {}, {}}, SourceVerdict::kBadHost},
      {"rebound name",
       {"GET", "/api/pages", "evil.example:8081", {}, "same-origin", {}, {}},
       SourceVerdict::kBadHost},
      {"page's own POST",
       {"POST", "/api/units/A1", kHost, "http://192.168.1.10:8081",
        "same-origin", "cors", "empty"},
       SourceVerdict::kAllowed},
      {"typed address",
       {"GET", "/", kHost, {}, "none", "navigate", "document"},
       SourceVerdict::kAllowed},
      {"cross-site POST",
       {"POST", "/api/units/A1", kHost, "http://evil.example", "cross-site",
        "no-cors", "empty"},
       SourceVerdict::kCrossSite},
      {"cross-site form POST navigation",
       {"POST", "/api/units/A1", kHost, "http://evil.example", "cross-site",
        "navigate", "document"},
       SourceVerdict::kCrossSite},
      {"same-site sibling",
       {"GET", "/api/pages", kHost, {}, "same-site", "cors", "empty"},
       SourceVerdict::kCrossSite},
      {"Origin alone, foreign",
       {"POST", "/api/houses/A", kHost, "http://evil.example", {}, {}, {}},
       SourceVerdict::kCrossSite},
      {"Origin null",
       {"POST", "/api/houses/A", kHost, "null", {}, {}, {}},
       SourceVerdict::kCrossSite},
      {"cross-site fetch of the API",
       {"GET", "/api/events", kHost, {}, "cross-site", "navigate", "document"},
       SourceVerdict::kCrossSite},
      {"link from another site to the page",
       {"GET", "/", kHost, {}, "cross-site", "navigate", "document"},
       SourceVerdict::kAllowed},
      {"framed by another site",
       {"GET", "/", kHost, {}, "cross-site", "navigate", "iframe"},
       SourceVerdict::kCrossSite},
      {"script asset pulled by another site",
       {"GET", "/app.js", kHost, {}, "cross-site", "no-cors", "script"},
       SourceVerdict::kCrossSite},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSource(c.source, {}), c.verdict) << c.name;
  }
}

// What the Supervisor's proxy forwards from a browser on Home Assistant's
// page: the browser's own Host, Origin and Sec-Fetch-* headers, with
// X-Forwarded-Host and X-Forwarded-Proto naming Home Assistant's origin.
TEST(SourceTest, IngressAcceptsHomeAssistantsOwnOriginOnly) {
  struct Case {
    const char* name;
    std::string_view method, path;
    std::optional<std::string_view> host, origin, site, forwarded_host,
        forwarded_proto;
    SourceVerdict verdict;
  } cases[] = {
      {"the framed page",
       "GET",
       "/",
       "homeassistant.local:8123",
       {},
       "same-origin",
       "homeassistant.local:8123",
       "http",
       SourceVerdict::kAllowed},
      {"the page's POST", "POST", "/api/units/A1", "homeassistant.local:8123",
       "http://homeassistant.local:8123", "same-origin",
       "homeassistant.local:8123", "http", SourceVerdict::kAllowed},
      {"over https, default port", "POST", "/api/units/A1", "ha.example.org",
       "https://ha.example.org", "same-origin", "ha.example.org", "https",
       SourceVerdict::kAllowed},
      {"Host alone, no X-Forwarded-Host",
       "POST",
       "/api/units/A1",
       "192.168.1.5:8123",
       "http://192.168.1.5:8123",
       "same-origin",
       {},
       {},
       SourceVerdict::kAllowed},
      {"another site's POST", "POST", "/api/units/A1",
       "homeassistant.local:8123", "http://evil.example", "cross-site",
       "homeassistant.local:8123", "http", SourceVerdict::kCrossSite},
      {"a foreign Origin alone",
       "POST",
       "/api/houses/A",
       "homeassistant.local:8123",
       "http://evil.example",
       {},
       "homeassistant.local:8123",
       "http",
       SourceVerdict::kCrossSite},
      {"http Origin behind https",
       "POST",
       "/api/units/A1",
       "ha.example.org",
       "http://ha.example.org",
       {},
       "ha.example.org",
       "https",
       SourceVerdict::kCrossSite},
      {"Origin null",
       "POST",
       "/api/units/A1",
       "homeassistant.local:8123",
       "null",
       {},
       "homeassistant.local:8123",
       "http",
       SourceVerdict::kCrossSite},
      {"same-site sibling",
       "GET",
       "/api/pages",
       "homeassistant.local:8123",
       {},
       "same-site",
       "homeassistant.local:8123",
       "http",
       SourceVerdict::kCrossSite},
      {"no Host at all",
       "GET",
       "/api/pages",
       {},
       {},
       {},
       {},
       {},
       SourceVerdict::kBadHost},
  };
  for (const Case& c : cases) {
    RequestSource source;
    source.method = c.method;
    source.path = c.path;
    source.host = c.host;
    source.origin = c.origin;
    source.sec_fetch_site = c.site;
    IngressForwarding forwarding{c.forwarded_host, c.forwarded_proto};
    EXPECT_EQ(CheckSource(source, {}, &forwarding), c.verdict) << c.name;
  }
  // Off the ingress listener Home Assistant's name is not this hub's.
  RequestSource direct;
  direct.method = "POST";
  direct.path = "/api/units/A1";
  direct.host = "homeassistant.local:8123";
  direct.origin = "http://homeassistant.local:8123";
  EXPECT_EQ(CheckSource(direct, {}), SourceVerdict::kBadHost);
  direct.host = "192.168.1.10:8081";
  EXPECT_EQ(CheckSource(direct, {}), SourceVerdict::kCrossSite);
}

TEST(TokenTest, ComparesWholeTokens) {
  EXPECT_TRUE(TokenMatches("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("s3cret-tokeN", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("X3cret-token", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("s3cret", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("s3cret-token-and-more", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("s3cret-tokens3cret-token", "s3cret-token"));
  EXPECT_FALSE(TokenMatches("", "s3cret-token"));
  EXPECT_FALSE(TokenMatches(std::string("s3cret-token\0", 13), "s3cret-token"));

  struct Case {
    std::optional<std::string_view> header;
    bool match;
  } cases[] = {
      {"Bearer s3cret-token", true},
      {"bearer s3cret-token", true},
      {"Bearer   s3cret-token ", true},
      {"Bearer s3cret-tokenx", false},
      {"Basic s3cret-token", false},
      {"s3cret-token", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthorizationMatches(c.header, "s3cret-token"), c.match)
        << c.header.value_or("(none)");
  }
}

TEST(RouteTest, PathsToRoutes) {
  struct Case {
    const char* path;
    Route::Kind kind;
    const char* target;
    const char* allow;
    const char* parsed = "";  // the unit or house parsed from the target
  } cases[] = {
      {"/", Route::Kind::kAsset, "", "GET, HEAD"},
      {"/app.js", Route::Kind::kAsset, "", "GET, HEAD"},
      {"/apix", Route::Kind::kAsset, "", "GET, HEAD"},
      {"/api/pages", Route::Kind::kPages, "", "GET, HEAD"},
      {"/api/events", Route::Kind::kEvents, "", "GET"},
      {"/api/units/a1", Route::Kind::kUnit, "a1", "POST", "A1"},
      {"/api/units/ZZ9", Route::Kind::kUnit, "ZZ9", "POST"},
      {"/api/houses/b", Route::Kind::kHouse, "b", "POST", "B"},
      {"/api/houses/P", Route::Kind::kHouse, "P", "POST", "P"},
      {"/api/houses/q", Route::Kind::kHouse, "q", "POST"},
      {"/api/houses/AB", Route::Kind::kHouse, "AB", "POST"},
      {"/api/units/p16", Route::Kind::kUnit, "p16", "POST", "P16"},
      {"/api/units/A17", Route::Kind::kUnit, "A17", "POST"},
      {"/api/units/", Route::Kind::kNoApi, "", ""},
      {"/api/units/A1/x", Route::Kind::kNoApi, "", ""},
      {"/api/pages/", Route::Kind::kNoApi, "", ""},
      {"/api", Route::Kind::kNoApi, "", ""},
      {"/api/state", Route::Kind::kNoApi, "", ""},
  };
  for (const Case& c : cases) {
    Route route = MatchRoute(c.path);
    EXPECT_EQ(route.kind, c.kind) << c.path;
    EXPECT_EQ(route.target, c.target) << c.path;
    EXPECT_EQ(route.allow, c.allow) << c.path;
    std::string parsed = route.unit    ? route.unit->Text()
                         : route.house ? route.house->Text()
                                       : "";
    EXPECT_EQ(parsed, c.parsed) << c.path;
  }
  EXPECT_TRUE(MethodAllowed(MatchRoute("/api/pages"), "HEAD"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/api/pages"), "POST"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/api/units/A1"), "GET"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/api/units/A1"), "PUT"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/api/events"), "HEAD"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/"), "OPTIONS"));
  EXPECT_FALSE(MethodAllowed(MatchRoute("/"), "get"));
}

TEST(DocumentTest, PagesUnitsAndEvents) {
  std::vector<PageView> pages = {
      {"Living room",
       {{Code("A1"),
         "Floor lamp",
         UnitKind::kLight,
         {true, 32},
         false,
         "",
         true,
         true},
        {Code("A2"), "TV", UnitKind::kSwitch, {false, 0}, true}}},
      {"Porch",
       {{Code("B1"),
         "Porch light",
         UnitKind::kLight,
         {},
         false,
         "lampsrv did not answer"}}},
  };
  pages[0].units[1].heard = false;
  HubStatus hearing{true};
  hearing.receiver = true;
  hearing.unheard = "not heard";
  hearing.rf_ignored = 3;
  EXPECT_EQ(
      PagesJson(pages, 32, hearing),
      R"({"pages":[{"title":"Living room","units":[)"
      R"({"code":"A1","label":"Floor lamp","kind":"light","on":true,"level":32,"pending":false,"note":null,"heard":true,"estimated":true},)"
      R"({"code":"A2","label":"TV","kind":"switch","on":false,"level":null,"pending":true,"note":null,"heard":false,"estimated":false}]},)"
      R"({"title":"Porch","units":[)"
      R"({"code":"B1","label":"Porch light","kind":"light","on":null,"level":null,"pending":false,"note":"lampsrv did not answer","heard":null,"estimated":false}]}],)"
      R"("dim_steps":32,"lampsrv":"up","transmitter":null,"saving":null,)"
      R"("listing":null,"receiver":true,"unheard":"not heard","rf_ignored":3})");
  EXPECT_EQ(PagesJson({}, 16, {false}),
            R"({"pages":[],"dim_steps":16,"lampsrv":"down",)"
            R"("transmitter":null,"saving":null,"listing":null,)"
            R"("receiver":false,"unheard":"","rf_ignored":0})");

  // Labels come from lampsrv's listing as bytes: quotes, control bytes and
  // bytes that are not UTF-8 must still give one line of valid JSON.
  UnitView odd{
      Code("C3"), "Say \"hi\"\n\xff\xfe ok", UnitKind::kLight, {true, {}}};
  EXPECT_EQ(UnitJson(odd),
            "{\"code\":\"C3\",\"label\":\"Say \\\"hi\\\"\\n\xef\xbf\xbd\xef"
            "\xbf\xbd ok\",\"kind\":\"light\",\"on\":true,\"level\":null,"
            "\"pending\":false,\"note\":null,\"heard\":null,"
            "\"estimated\":false}");

  EXPECT_EQ(
      HouseReplyJson(HouseCode{'A'}, {pages[0].units[1]}),
      R"({"house":"A","units":[{"code":"A2","label":"TV","kind":"switch","on":false,"level":null,"pending":true,"note":null,"heard":false,"estimated":false}]})");
  EXPECT_EQ(LampsrvJson({false}),
            R"({"lampsrv":"down","transmitter":null,"saving":null,)"
            R"("listing":null,"receiver":false,"unheard":""})");
  EXPECT_EQ(
      LampsrvJson({true, "lampsrv: cannot open /dev/ttyUSB0: No such file",
                   "cannot save state.json: No space left on device",
                   "lampsrv's listing is empty"}),
      R"({"lampsrv":"up","transmitter":"lampsrv: cannot open /dev/ttyUSB0: )"
      R"(No such file","saving":"cannot save state.json: No space left on )"
      R"(device","listing":"lampsrv's listing is empty","receiver":false,)"
      R"("unheard":""})");
  EXPECT_EQ(ErrorJson("No \"unit\"."), R"({"error":"No \"unit\"."})");
  EXPECT_EQ(EventText("lampsrv", LampsrvJson({true})),
            "event: lampsrv\ndata: {\"lampsrv\":\"up\",\"transmitter\":null,"
            "\"saving\":null,\"listing\":null,\"receiver\":false,"
            "\"unheard\":\"\"}\n\n");
}

// docs/hub.md's section on the HTTP API, from its heading to the next
// page-level heading.
std::string ApiReference() {
  std::ifstream file(LAMPSRV_HUB_DOC);
  std::stringstream text;
  text << file.rdbuf();
  std::string page = text.str();
  std::size_t start = page.find("\n## The HTTP API\n");
  if (start == std::string::npos) return "";
  std::size_t end = page.find("\n## ", start + 1);
  return page.substr(start, end == std::string::npos ? end : end - start);
}

// Every field of every document the API sends, nested ones too, is named
// in the reference (as `field` or "field"), so a field added to the hub's
// answers cannot go undocumented.
TEST(DocumentTest, EveryFieldSentIsInTheApiReference) {
  std::string reference = ApiReference();
  ASSERT_FALSE(reference.empty()) << "no \"## The HTTP API\" in docs/hub.md";
  UnitView lamp{Code("A1"), "Lamp", UnitKind::kLight, {true, 3}};
  HubStatus status{true, "t", "s", "l"};
  std::vector<std::string> documents = {
      PagesJson({{"Room", {lamp}}}, 32, status), UnitJson(lamp),
      HouseReplyJson(HouseCode{'A'}, {lamp}), LampsrvJson(status),
      ErrorJson("e")};
  std::vector<nlohmann::json> pending;
  for (const std::string& document : documents) {
    pending.push_back(nlohmann::json::parse(document));
  }
  int fields = 0;
  while (!pending.empty()) {
    nlohmann::json value = std::move(pending.back());
    pending.pop_back();
    if (value.is_array()) {
      for (const nlohmann::json& item : value) pending.push_back(item);
      continue;
    }
    if (!value.is_object()) continue;
    for (auto field = value.begin(); field != value.end(); ++field) {
      ++fields;
      bool named =
          reference.find("`" + field.key() + "`") != std::string::npos ||
          reference.find("\"" + field.key() + "\"") != std::string::npos;
      EXPECT_TRUE(named) << field.key() << " is not in docs/hub.md's API";
      pending.push_back(field.value());
    }
  }
  EXPECT_GE(fields, 16);
}

// One device on an IPv6 network takes addresses from its /64 at will, so
// the per-address limits count the /64; IPv4 (also mapped) counts as is.
TEST(PeerKeyTest, IPv6PeersCountByTheirSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7"},
      {"::ffff:192.168.1.7", "192.168.1.7"},
      {"::1", "::/64"},
      {"fd00:1:2:3::5", "fd00:1:2:3::/64"},
      {"fd00:1:2:3:ffff:eeee:dddd:cccc", "fd00:1:2:3::/64"},
      {"fd00:1:2:4::5", "fd00:1:2:4::/64"},
      {"2001:db8::8a2e:370:7334", "2001:db8::/64"},
  };
  for (const Case& c : cases) {
    sockaddr_storage address;
    socklen_t length = 0;
    ASSERT_TRUE(NumericSocketAddress(c.address, 80, &address, &length));
    EXPECT_EQ(PeerKey(reinterpret_cast<sockaddr*>(&address)), c.key)
        << c.address;
  }
  EXPECT_EQ(PeerKey(nullptr), "?");
}

}  // namespace
