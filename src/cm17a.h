#pragma once

#include <cstdint>

#include "serial.h"

// X10 CM17A "firecracker" driver: encodes a command text such as A1ON into
// the transmitter's 16-bit command word and clocks it out on DTR and RTS.

const int maxHouseCode = 16;
const int maxUnitCode = 16;
extern const uint32_t dwHouseCode[maxHouseCode];  // indexed by letter - 'A'
extern const uint32_t dwUnitCode[maxUnitCode];    // indexed by unit - 1

// The result of Cm17aMakeCommand for a text that does not parse; no valid
// text encodes to it (the largest valid word is 0xF478).
const uint32_t kCm17aInvalidCommand = 0xFFFF;

// House letter A-P (either case), then a unit 1-16 with an optional OFF
// ending, or one of DIM, BRIGHT, ALON, ALOFF, AUON, AUOFF in any case.
uint32_t Cm17aMakeCommand(const char* theCommandString);

// Opens COM port `comPortNumber` and resets the transmitter. 1 on success,
// 0 when the port could not be opened.
int Cm17aStart(int comPortNumber);
// Closes the port. Always 1.
int Cm17aStop();
// Opens COM port `comPortNumber` as Cm17aStart does, with the same lock,
// and closes it again at once: no line is set or cleared and nothing goes
// out, beyond what the system's open and close do to the lines. 1 when it
// opened, 0 when not (Cm17aOpenFailureText then says why).
int Cm17aTryPort(int comPortNumber);
// Clock out 8 bits, or the low 16 bits, most significant first. Only
// between a Cm17aStart that returned 1 and Cm17aStop.
void Cm17aSendByte(uint8_t theByte);
void Cm17aSendDword(uint32_t theDword);

// The whole transaction for one command: encode, open, reset, header,
// command word, footer, close. 1 when the frame was sent, 0 when the port
// could not be opened, kCm17aInvalidCommand when the text does not parse
// (the port is not touched then).
int Cm17aSendCommand(int thePort, const char* theCommand);

// After Cm17aStart, Cm17aTryPort or Cm17aSendCommand returned 0: what went
// wrong, naming the device, as "cannot open /dev/ttyS0: Permission denied
// (add the user to the dialout group)", on one line. Callers print it after
// "lampsrv: ".
const char* Cm17aOpenFailureText();

// Sends through `ops` from now on (tests put a recording port here).
void Cm17aUsePortOps(const SerialPortOps* ops);
// Opens `theDevicePath` instead of the numbered COM port while it is not
// null (a USB adapter such as /dev/ttyUSB0). The text must outlive its use.
void Cm17aUseDevicePath(const char* theDevicePath);
