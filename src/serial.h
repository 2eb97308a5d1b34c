#pragma once

#include <cstddef>
#include <cstdint>

// The serial port as the CM17A driver needs it: open a device, set or clear
// one modem-control output at a time, sleep, close. No line settings are
// made and no data byte is ever written or read; the transmitter draws its
// power and its bits from DTR and RTS alone.

// An open port: a file descriptor on POSIX, a HANDLE on Windows.
typedef intptr_t SerialHandle;
const SerialHandle kNoSerialPort = -1;  // also Win32's INVALID_HANDLE_VALUE

// The four line operations, numbered as Win32's EscapeCommFunction has them.
// "Set" asserts the output (the positive voltage the CM17A runs on).
enum SerialLineOp {
  kSetRts = 3,
  kClrRts = 4,
  kSetDtr = 5,
  kClrDtr = 6,
};

struct SerialPortOps {
  // Opens the device for exclusive use; kNoSerialPort when it is absent, in
  // use or not accessible.
  SerialHandle (*open)(const char* device);
  void (*change_line)(SerialHandle port, SerialLineOp op);
  // Never returns before `ms` milliseconds have passed.
  void (*sleep_ms)(unsigned ms);
  void (*close)(SerialHandle port);
};

// The operating system's serial ports (serial_posix.cpp, serial_win32.cpp).
extern const SerialPortOps kSystemSerialPort;

// Writes the device name of COM port `comPortNumber` into `name`. An empty
// name, for a number that names no device, fails to open.
void SerialDeviceName(int comPortNumber, char* name, size_t size);
