// Serial ports on Windows.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "serial.h"

void SerialDeviceName(int comPortNumber, char* name, size_t size) {
  snprintf(name, size, "\\\\.\\COM%d", comPortNumber);
}

// Sleep() rounds up to the timer tick, 15.6 ms by default, which would
// stretch every phase; a 1 ms tick keeps a phase at 15 ms.
static void EndTimerResolution() { timeEndPeriod(1); }

static bool RaiseTimerResolution() {
  timeBeginPeriod(1);
  atexit(EndTimerResolution);
  return true;
}

static SerialHandle Win32Open(const char* device) {
  static bool raised = RaiseTimerResolution();
  (void)raised;
  HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr);
  if (port == INVALID_HANDLE_VALUE) return kNoSerialPort;
  return reinterpret_cast<SerialHandle>(port);
}

static void Win32ChangeLine(SerialHandle port, SerialLineOp op) {
  EscapeCommFunction(reinterpret_cast<HANDLE>(port), static_cast<DWORD>(op));
}

static void Win32SleepMs(unsigned ms) { Sleep(ms); }

static void Win32Close(SerialHandle port) {
  CloseHandle(reinterpret_cast<HANDLE>(port));
}

const SerialPortOps kSystemSerialPort = {Win32Open, Win32ChangeLine,
                                         Win32SleepMs, Win32Close};
