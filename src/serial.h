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

// How long an open waits for a port that another lampsrv, or on Windows any
// program, is using: about one frame and a half, whatever its repeats.
const unsigned kSerialBusyWaitMs = 5000;

struct SerialPortOps {
  // Opens the device for exclusive use; kNoSerialPort when it is absent, in
  // use or not accessible, after saying why with SerialSetOpenFailure.
  SerialHandle (*open)(const char* device);
  void (*change_line)(SerialHandle port, SerialLineOp op);
  // Returns `ms` milliseconds after the last line change, or after the call
  // when no line changed since the previous sleep; never sooner. A phase is
  // thus timed from the moment its lines were set.
  void (*sleep_ms)(unsigned ms);
  void (*close)(SerialHandle port);
};

// The operating system's serial ports (serial_posix.cpp, serial_win32.cpp).
//
// POSIX: the open takes an flock on a lock file named after the device in
// /run/lock first, waiting up to kSerialBusyWaitMs while another lampsrv
// holds it, and keeps it until the close; it then holds the device with
// flock and TIOCEXCL against other programs. Without a writable /run/lock it
// goes without the lock file.
//
// Windows: an open that finds the port in use tries again for up to
// kSerialBusyWaitMs.
extern const SerialPortOps kSystemSerialPort;

// Why the last open failed, as a phrase to follow "cannot open <device>: ",
// such as "Permission denied (add the user to the dialout group)"; empty
// when the open did not say. The driver empties it before every open.
void SerialSetOpenFailure(const char* reason);
const char* SerialOpenFailure();

// Writes the device name of COM port `comPortNumber` into `name`. An empty
// name, for a number that names no device, fails to open.
void SerialDeviceName(int comPortNumber, char* name, size_t size);
