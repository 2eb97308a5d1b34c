/*
 * Checks the 16-bit word that Cm17aMakeCommand makes from a command text such as "A1ON". Two tests
 * walk the 16 house letters and the 16 units separately, each holding the other part at a value
 * that adds no bits. A table then covers functions, odd spellings and texts that give 0xFFFF, the
 * result for no command.
 */
#include <gtest/gtest.h>

#include <string>

#include "cm17a.h"

TEST(Encoding, EveryHouseLetterInBothCases) {
  const uint32_t expected[16] = {0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000,
                                 0xA000, 0xB000, 0xE000, 0xF000, 0xC000, 0xD000,
                                 0x0000, 0x1000, 0x2000, 0x3000};
  for (int i = 0; i < 16; ++i) {
    // Unit 1 and ON add no bits, so the word is the house code alone: "A1ON" gives 0x6000.
    std::string upper = std::string(1, static_cast<char>('A' + i)) + "1ON";
    std::string lower = std::string(1, static_cast<char>('a' + i)) + "1on";
    EXPECT_EQ(Cm17aMakeCommand(upper.c_str()), expected[i]) << upper;
    EXPECT_EQ(Cm17aMakeCommand(lower.c_str()), expected[i]) << lower;
  }
}

TEST(Encoding, EveryUnitOnAndOff) {
  const uint32_t expected[16] = {0x000, 0x010, 0x008, 0x018, 0x040, 0x050,
                                 0x048, 0x058, 0x400, 0x410, 0x408, 0x418,
                                 0x440, 0x450, 0x448, 0x458};
  for (int unit = 1; unit <= 16; ++unit) {
    // House M has code 0x0000, which leaves just the unit bits: "M10ON" gives 0x410.
    std::string on = "M" + std::to_string(unit) + "ON";
    std::string off = "M" + std::to_string(unit) + "OFF";
    EXPECT_EQ(Cm17aMakeCommand(on.c_str()), expected[unit - 1]) << on;
    // OFF differs from ON by bit 0x20 alone, so "M2OFF" is 0x010 | 0x20 = 0x030.
    EXPECT_EQ(Cm17aMakeCommand(off.c_str()), expected[unit - 1] | 0x20) << off;
  }
}

TEST(Encoding, TextsAtTheEdgeOfTheGrammar) {
  // Zero is a valid word (M1ON), so it can't mark a failure. In a unit command the ending decides:
  // "A1ONOFF" ends in OFF and gives 0x6020, while "A1OFFX" ends in "FFX" and counts as on.
  const struct {
    const char* text;
    uint32_t word;
  } kCases[] = {
      {"A1ON", 0x6000},
      {"B2OFF", 0x7030},
      {"P16OFF", 0x3478},
      {"C12OFF", 0x4438},
      {"J16OFF", 0xF478},
      {"M1ON", 0x0000},
      // the six functions, in any case
      {"ADIM", 0x60B8},
      {"ABRIGHT", 0x60A8},
      {"AALON", 0x6094},
      {"AALOFF", 0x6084},
      {"AAUON", 0x6091},
      {"AAUOFF", 0x6080},
      {"adim", 0x60B8},
      {"aBrIgHt", 0x60A8},
      // unit commands: only the number and the last three characters count
      {"A1", 0x6000},
      {"a1on", 0x6000},
      {"a1off", 0x6020},
      {"A1XYZ", 0x6000},
      {"A1DIM", 0x6000},
      {"A10", 0x6410},
      {"A1ONOFF", 0x6020},
      {"A1OFFX", 0x6000},
      {"A 1OFF", 0x6020},
      {"A+1ON", 0x6000},
      {"A01OFF", 0x6020},
      {"A1OFF\n", 0x6000},
      {"A1OF", 0x6000},
      // no unit, no function
      {"A0ON", 0xFFFF},
      {"A17ON", 0xFFFF},
      {"A-1ON", 0xFFFF},
      {"AOFF", 0xFFFF},
      {"ADIM5", 0xFFFF},
      {"ADIM\n", 0xFFFF},
      {"ADIMX", 0xFFFF},
      {"A", 0xFFFF},
      {"", 0xFFFF},
      {"Q1ON", 0xFFFF},
      {"11ON", 0xFFFF},
      {"@1ON", 0xFFFF},
      {"\xC1"
       "1ON",
       0xFFFF},
      {"\xFF", 0xFFFF},
      {"load", 0xFFFF},
      // unit numbers too long for an int saturate and are no unit
      {"A99999999999ON", 0xFFFF},
      {"A-99999999999ON", 0xFFFF},
      {"A4294967297ON", 0xFFFF},
      {"A0000000000000000001ON", 0x6000},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Cm17aMakeCommand(c.text), c.word) << '"' << c.text << '"';
  }
}
