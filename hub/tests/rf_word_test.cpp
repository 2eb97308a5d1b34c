/*
 * Converts CM17A command words to their 32 air bits and back, high byte first, and checks that
 * damaged bits yield no word.
 */
#include "core/rf_word.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "cm17a.h"

// rtl_433 reports A1 ON as data 1621033215: 0x609F00FF.
TEST(AirBits, EachByteIsFollowedByItsComplement) {
  struct Case {
    const char* command;
    uint32_t bits;
  } cases[] = {
      {"A1ON", 0x609F00FFu}, {"A1OFF", 0x609F20DFu}, {"P16ON", 0x34CB58A7u},
      {"M1ON", 0x00FF00FFu}, {"E1OFF", 0x807F20DFu}, {"AAUOFF", 0x609F807Fu},
      {"BDIM", 0x708FB847u},
  };
  for (const Case& c : cases) {
    uint16_t word = static_cast<uint16_t>(Cm17aMakeCommand(c.command));
    EXPECT_EQ(AirBitsOf(word), c.bits) << c.command;
    EXPECT_EQ(WordOfAirBits(c.bits), word) << c.command;
  }
}

TEST(AirBits, AFrameWithABrokenComplementGivesNoWord) {
  // The first four each have one bit flipped in A1ON's 0x609F00FF, once in every byte; all zeros
  // and all ones fail because each byte equals its partner.
  for (uint32_t bits : {0x609E00FFu, 0x609F00FEu, 0x609F01FFu, 0x619F00FFu,
                        0x00000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(WordOfAirBits(bits).has_value()) << std::hex << bits;
  }
}
