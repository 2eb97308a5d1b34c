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
