#include "core/unit_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/host_port.h"

TEST(ParseHouseCode, TakesOneLetterAToPInEitherCase) {
  struct Case {
    const char* text;
    char letter;  // 0: refused
  } cases[] = {
      {"A", 'A'}, {"p", 'P'}, {"c", 'C'}, {"P", 'P'}, {"Q", 0},  {"q", 0},
      {"@", 0},   {"`", 0},   {"", 0},    {"AB", 0},  {"A1", 0}, {" ", 0},
  };
  for (const Case& c : cases) {
    std::optional<HouseCode> house = ParseHouseCode(c.text);
    ASSERT_EQ(house.has_value(), c.letter != 0) << c.text;
    if (house) {
      EXPECT_EQ(house->letter, c.letter) << c.text;
      EXPECT_EQ(house->Text(), std::string(1, c.letter));
    }
  }
}

// Codes parsed from either case are one key; sets order them by house, then
// by unit number (A2 before A10, unlike their text).
TEST(UnitCode, CodesOfEitherCaseAreOneKeyOrderedByHouseThenNumber) {
  std::set<UnitCode> ordered;
  std::unordered_set<UnitCode> hashed;
  for (const char* text : {"b1", "A10", "a2", "A2", "P16", "B1", "a10"}) {
    ordered.insert(*ParseUnitCode(text));
    hashed.insert(*ParseUnitCode(text));
  }
  std::string texts;
  for (const UnitCode& code : ordered) texts += code.Text() + " ";
  EXPECT_EQ(texts, "A2 A10 B1 P16 ");
  EXPECT_EQ(hashed.size(), 4u);
  EXPECT_EQ(ParseUnitCode("c7")->House(), *ParseHouseCode("C"));
}

// Joining gives back the text SplitHostPort reads, brackets for IPv6 alone.
TEST(JoinHostPort, GivesTheTextSplitHostPortReads) {
  struct Case {
    const char* host;
    int port;
    const char* text;
  } cases[] = {
      {"lamps.local", 9000, "lamps.local:9000"},
      {"192.168.1.10", 8080, "192.168.1.10:8080"},
      {"::1", 8081, "[::1]:8081"},
      {"fd00::5", 8884, "[fd00::5]:8884"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.text);
    std::string host;
    int port = 0;
    ASSERT_TRUE(SplitHostPort(c.text, &host, &port)) << c.text;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// The one reading of host and port: its shape and port for every reader,
// and the server addresses' own rule on the host on top of it.
TEST(SplitHostAndPort, ShapesPortsAndTheServersHosts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    bool bracketed;
    int port;     // 0: none given
    bool server;  // SplitServerAddress takes it too
  } cases[] = {
      {"lamps.local", true, "lamps.local", false, 0, true},
      {"lamps.local:9000", true, "lamps.local", false, 9000, true},
      {"192.168.1.10:65535", true, "192.168.1.10", false, 65535, true},
      {"[::1]", true, "::1", true, 0, true},
      {"[fd00::5]:1", true, "fd00::5", true, 1, true},
      {"[lamps.local]:80", true, "lamps.local", true, 80, false},
      {"[1.2.3.4]", true, "1.2.3.4", true, 0, false},
      {"lamp/x:80", true, "lamp/x", false, 80, false},
      {"lamp]:80", true, "lamp]", false, 80, false},
      {"", false, "", false, 0, false},
      {":80", false, "", false, 0, false},
      {"[]:80", false, "", false, 0, false},
      {"[::1", false, "", false, 0, false},
      {"[::1]x", false, "", false, 0, false},
      {"[::1]:80:1", false, "", false, 0, false},
      {"::1", false, "", false, 0, false},
      {"a:b:80", false, "", false, 0, false},
      {"host:", false, "", false, 0, false},
      {"host:0", false, "", false, 0, false},
      {"host:65536", false, "", false, 0, false},
      {"host:123456", false, "", false, 0, false},
      {"host:+80", false, "", false, 0, false},
      {"host:8 0", false, "", false, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<HostAndPort> parts = SplitHostAndPort(c.text);
    ASSERT_EQ(parts.has_value(), c.ok) << c.text;
    EXPECT_EQ(SplitServerAddress(c.text).has_value(), c.server) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
    EXPECT_EQ(parts->port.value_or(0), c.port) << c.text;
  }
}
