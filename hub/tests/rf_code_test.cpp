#include "core/rf_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cm17a.h"
#include "core/radio_sender.h"
#include "core/radio_words.h"
#include "core/translate.h"

namespace {

// One copy as the air format gives it, from the 32 bits written out.
std::vector<int> CopyOf(const std::string& bits) {
  std::vector<int> copy{8800, -4400};
  for (char bit : bits) {
    if (bit == ' ') continue;
    copy.push_back(550);
    copy.push_back(bit == '1' ? -1650 : -550);
  }
  copy.push_back(550);
  copy.push_back(-40000);
  return copy;
}

}  // namespace

// Each frame: five copies of the header, the word's byte, its complement,
// the second byte and its complement, the last pulse and the gap.
TEST(RfCode, FiveCopiesOfTheFrameInRawTimings) {
  struct Case {
    const char* command;
    const char* bits;
  } cases[] = {
      {"A1ON", "01100000 10011111 00000000 11111111"},
      {"A1OFF", "01100000 10011111 00100000 11011111"},
      {"P16ON", "00110100 11001011 01011000 10100111"},
      {"J16OFF", "11110100 00001011 01111000 10000111"},
      {"M1ON", "00000000 11111111 00000000 11111111"},
      {"AAUOFF", "01100000 10011111 10000000 01111111"},
  };
  for (const Case& c : cases) {
    uint16_t word = static_cast<uint16_t>(Cm17aMakeCommand(c.command));
    std::vector<int> copy = CopyOf(c.bits);
    ASSERT_EQ(copy.size(), 68u) << c.command;
    std::vector<int> wanted;
    for (int i = 0; i < 5; ++i) {
      wanted.insert(wanted.end(), copy.begin(), copy.end());
    }
    EXPECT_EQ(RfCodeOf(word), wanted) << c.command;
  }
}

// A byte and its complement hold eight ones between them: every frame takes
// 5 x (13.2 + 16 x 1.1 + 16 x 2.2 + 0.55 + 40) ms.
TEST(RfCode, EveryFrameTakesTheSameAirTime) {
  for (uint16_t word : {0x0000, 0x6000, 0xF478, 0x6098, 0xFFFF}) {
    EXPECT_EQ(AirTimeOf(RfCodeOf(word)).count(), 532750) << word;
  }
  EXPECT_EQ(RadioSender::FrameAirTime().count(), 532750);
  EXPECT_EQ(AirTimeOf({550, -1650, 8800}).count(), 11000);
}

// Through the radio a unit's words are lampsrv's, a house's dim, bright, all
// lights on and all units off the remotes', one word a frame.
TEST(RadioWords, RemotesWordsForTheHouseLampsrvsForTheRest) {
  struct Case {
    const char* what;
    Plan plan;
    std::vector<uint16_t> words;
  } cases[] = {
      {"A1 on",
       PlanUnit(UnitCode{'A', 1}, UnitKind::kLight, {}, {UnitTarget::Kind::kOn},
                32),
       {0x6000}},
      {"P16 off",
       PlanUnit(UnitCode{'P', 16}, UnitKind::kLight, {},
                {UnitTarget::Kind::kOff}, 32),
       {0x3478}},
      {"A dim 5", PlanHouse(HouseCode{'A'}, HouseCommand::kDim, 5),
       std::vector<uint16_t>(5, 0x6098)},
      {"B bright 2",
       PlanHouse(HouseCode{'B'}, HouseCommand::kBright, 2),
       {0x7088, 0x7088}},
      {"C all lights on",
       PlanHouse(HouseCode{'C'}, HouseCommand::kAllLightsOn, 0),
       {0x4090}},
      {"D all units off",
       PlanHouse(HouseCode{'D'}, HouseCommand::kAllUnitsOff, 0),
       {0x5080}},
      {"E all lights off, lampsrv's",
       PlanHouse(HouseCode{'E'}, HouseCommand::kAllLightsOff, 0),
       {0x8084}},
      {"F all units on, lampsrv's",
       PlanHouse(HouseCode{'F'}, HouseCommand::kAllUnitsOn, 0),
       {0x9091}},
      {"G1 at level 29 from off: on, then three dims",
       PlanUnit(UnitCode{'G', 1}, UnitKind::kLight, {false, 0},
                {UnitTarget::Kind::kLevel, 29}, 32),
       {0xA000, 0xA098, 0xA098, 0xA098}},
      {"A2 on twice with --rf-repeat 2",
       PlanUnit(UnitCode{'A', 2}, UnitKind::kSwitch, {},
                {UnitTarget::Kind::kOn}, 32, 2),
       {0x6010, 0x6010}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> words;
    for (const PlanStep& step : c.plan) {
      std::vector<uint16_t> frames = RadioWordsOf(step);
      EXPECT_EQ(static_cast<int>(frames.size()), step.frames) << c.what;
      words.insert(words.end(), frames.begin(), frames.end());
    }
    EXPECT_EQ(words, c.words) << c.what;
  }
}
