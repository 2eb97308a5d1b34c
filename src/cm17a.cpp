#include "cm17a.h"

#include <cstdio>
#include <cstring>

#include "number.h"

// ---- Command encoding ----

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

// ---- Line signalling ----

static const uint32_t kFrameHeader = 0xD5AA;  // 16 bits
static const uint8_t kFrameFooter = 0xAD;     // 8 bits
static const unsigned kPhaseMs = 15;          // half a bit

static const SerialPortOps* thePortOps = &kSystemSerialPort;
static const char* theDevicePath = nullptr;
static SerialHandle thePort = 0;  // valid only between open and close

void Cm17aUsePortOps(const SerialPortOps* ops) { thePortOps = ops; }

void Cm17aUseDevicePath(const char* path) { theDevicePath = path; }

static void ChangeLine(SerialLineOp op) {
  thePortOps->change_line(thePort, op);
}

static void Pause() { thePortOps->sleep_ms(kPhaseMs); }

int Cm17aStart(int comPortNumber) {
  char comPortString[80];
  if (theDevicePath != nullptr) {
    snprintf(comPortString, sizeof comPortString, "%s", theDevicePath);
  } else {
    SerialDeviceName(comPortNumber, comPortString, sizeof comPortString);
  }
  thePort = thePortOps->open(comPortString);
  if (thePort == kNoSerialPort) return 0;
  // Both lines low for a phase resets the transmitter; both high is idle.
  ChangeLine(kClrDtr);
  ChangeLine(kClrRts);
  Pause();
  ChangeLine(kSetDtr);
  ChangeLine(kSetRts);
  Pause();
  return 1;
}

int Cm17aStop() {
  thePortOps->close(thePort);
  return 1;
}

// A 1 drops DTR for a phase, a 0 drops RTS; then both are high again. The
// line that stays up is raised before the other is dropped, so the two are
// never low together: that would reset the transmitter.
static void SendBit(bool one) {
  if (one) {
    ChangeLine(kSetRts);
    ChangeLine(kClrDtr);
  } else {
    ChangeLine(kSetDtr);
    ChangeLine(kClrRts);
  }
  Pause();
  ChangeLine(kSetDtr);
  ChangeLine(kSetRts);
  Pause();
}

static void SendBits(uint32_t value, uint32_t firstMask) {
  for (uint32_t mask = firstMask; mask != 0; mask >>= 1) {
    SendBit((value & mask) != 0);
  }
}

void Cm17aSendByte(uint8_t theByte) { SendBits(theByte, 0x80); }

void Cm17aSendDword(uint32_t theDword) { SendBits(theDword, 0x8000); }

int Cm17aSendCommand(int thePortNumber, const char* theCommand) {
  uint32_t command = Cm17aMakeCommand(theCommand);
  if (command == kCm17aInvalidCommand) return static_cast<int>(command);
  if (!Cm17aStart(thePortNumber)) return 0;
  Cm17aSendDword(kFrameHeader);
  Cm17aSendDword(command);
  Cm17aSendByte(kFrameFooter);
  return Cm17aStop();
}
