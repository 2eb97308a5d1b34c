// The command grammar: command text to CM17A command word. Shared with
// lampsrv-hub, which checks the texts it sends against it.

#include <cstring>

#include "cm17a.h"
#include "number.h"

// Top four bits of the command word for houses A to P.
const uint32_t dwHouseCode[maxHouseCode] = {
    0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xB000,
    0xE000, 0xF000, 0xC000, 0xD000, 0x0000, 0x1000, 0x2000, 0x3000,
};

// Unit bits for units 1 to 16: bit 0 of (unit - 1) gives 0x010, bit 1 gives
// 0x008, bit 2 gives 0x040 and bit 3 gives 0x400.
const uint32_t dwUnitCode[maxUnitCode] = {
    0x000, 0x010, 0x008, 0x018, 0x040, 0x050, 0x048, 0x058,
    0x400, 0x410, 0x408, 0x418, 0x440, 0x450, 0x448, 0x458,
};

static const uint32_t kOffBit = 0x20;

// House-wide functions, tried in this order against the whole tail.
static const struct {
  const char* name;
  uint32_t bits;
} kFunctionWords[] = {
    {"DIM", 0xB8},   {"BRIGHT", 0xA8}, {"ALON", 0x94},
    {"ALOFF", 0x84}, {"AUON", 0x91},   {"AUOFF", 0x80},
};

static char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
  }
  return *a == *b;
}

static bool EndsInOff(const char* text) {
  size_t length = strlen(text);
  return length > 3 && EqualsIgnoringCase(text + length - 3, "OFF");
}

uint32_t Cm17aMakeCommand(const char* theCommandString) {
  int houseCodeIndex = AsciiUpper(theCommandString[0]) - 'A';
  if (houseCodeIndex < 0 || houseCodeIndex >= maxHouseCode) {
    return kCm17aInvalidCommand;
  }
  uint32_t theCommand = dwHouseCode[houseCodeIndex];
  const char* tail = theCommandString + 1;

  int unitNumber = SaturatingAtoi(tail);
  if (unitNumber >= 1 && unitNumber <= maxUnitCode) {
    int unitCodeIndex = unitNumber - 1;
    theCommand |= dwUnitCode[unitCodeIndex];
    if (EndsInOff(theCommandString)) theCommand |= kOffBit;
    return theCommand;
  }
  for (const auto& function : kFunctionWords) {
    if (EqualsIgnoringCase(tail, function.name)) {
      return theCommand | function.bits;
    }
  }
  return kCm17aInvalidCommand;
}
