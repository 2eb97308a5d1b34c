#include "cm17a.h"

#include <cstdio>

static const uint32_t kFrameHeader = 0xD5AA;  // 16 bits
static const uint8_t kFrameFooter = 0xAD;     // 8 bits
static const unsigned kPhaseMs = 15;          // half a bit

static const SerialPortOps* thePortOps = &kSystemSerialPort;
static const char* theDevicePath = nullptr;
static SerialHandle thePort = 0;  // valid only between open and close
static char theOpenFailure[256];  // why the last open failed

const char* Cm17aOpenFailureText() { return theOpenFailure; }

void Cm17aUsePortOps(const SerialPortOps* ops) { thePortOps = ops; }

void Cm17aUseDevicePath(const char* path) { theDevicePath = path; }

static void ChangeLine(SerialLineOp op) {
  thePortOps->change_line(thePort, op);
}

static void Pause() { thePortOps->sleep_ms(kPhaseMs); }

// Opens the port, or says why not in theOpenFailure: one line, whatever
// the device's name or the system's words hold.
static bool OpenPort(int comPortNumber) {
  char comPortString[80];
  if (theDevicePath != nullptr) {
    snprintf(comPortString, sizeof comPortString, "%s", theDevicePath);
  } else {
    SerialDeviceName(comPortNumber, comPortString, sizeof comPortString);
  }
  SerialSetOpenFailure("");
  thePort = thePortOps->open(comPortString);
  if (thePort != kNoSerialPort) return true;
  const char* reason = SerialOpenFailure();
  if (comPortString[0] == '\0') {
    snprintf(theOpenFailure, sizeof theOpenFailure,
             "cannot open COM port %d: no such port", comPortNumber);
  } else if (reason[0] == '\0') {
    snprintf(theOpenFailure, sizeof theOpenFailure, "cannot open %s",
             comPortString);
  } else {
    snprintf(theOpenFailure, sizeof theOpenFailure, "cannot open %s: %s",
             comPortString, reason);
  }
  for (char* c = theOpenFailure; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  return false;
}

int Cm17aStart(int comPortNumber) {
  if (!OpenPort(comPortNumber)) return 0;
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

int Cm17aTryPort(int comPortNumber) {
  if (!OpenPort(comPortNumber)) return 0;
  return Cm17aStop();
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
