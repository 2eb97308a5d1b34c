// Serial ports on Windows.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial.h"

static char theOpenFailure[160];

void SerialSetOpenFailure(const char* reason) {
  snprintf(theOpenFailure, sizeof theOpenFailure, "%s", reason);
}

const char* SerialOpenFailure() { return theOpenFailure; }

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

// The system's text for `error`, without its closing full stop and line end
// ("Access is denied").
static void NoteOpenError(DWORD error) {
  char text[120];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) {
    snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
  } else {
    text[length] = '\0';
  }
  char reason[160];
  bool inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  snprintf(reason, sizeof reason, "%s%s", text,
           inUse ? " (in use by another program)" : "");
  SerialSetOpenFailure(reason);
}

// lampsrv instances also take a mutex named after the port, held from the
// open to the close: wine lets a second process open a port that another
// holds exclusively, and the two frames would mix.
static HANDLE theMutex;  // of the one open port, or null

static HANDLE TakePortMutex(const char* device, DWORD waitMs) {
  char name[120] = "Local\\lampsrv-";
  size_t at = strlen(name);
  for (const char* c = device; *c != '\0' && at + 1 < sizeof name; ++c) {
    name[at++] = *c == '\\' ? '_' : *c;  // no backslash after the prefix
  }
  name[at] = '\0';
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) return nullptr;  // go without
  DWORD waited = WaitForSingleObject(mutex, waitMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;
  CloseHandle(mutex);
  return INVALID_HANDLE_VALUE;
}

static void ReleasePortMutex(HANDLE mutex) {
  if (mutex == nullptr) return;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// A port in use fails the exclusive open with ERROR_ACCESS_DENIED. A
// refused open touches no line, so trying again until the holder lets go
// disturbs nothing.
static SerialHandle Win32Open(const char* device) {
  static bool raised = RaiseTimerResolution();
  (void)raised;
  if (device[0] == '\0') {
    SerialSetOpenFailure("no such port");
    return kNoSerialPort;
  }
  DWORD start = GetTickCount();
  HANDLE mutex = TakePortMutex(device, kSerialBusyWaitMs);
  if (mutex == INVALID_HANDLE_VALUE) {
    SerialSetOpenFailure(
        "Access is denied (another lampsrv held it for 5 seconds)");
    return kNoSerialPort;
  }
  for (;;) {
    HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
      ReleasePortMutex(theMutex);  // of a port never closed
      theMutex = mutex;
      return reinterpret_cast<SerialHandle>(port);
    }
    DWORD error = GetLastError();
    bool inUse =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!inUse || GetTickCount() - start >= kSerialBusyWaitMs) {
      NoteOpenError(error);
      ReleasePortMutex(mutex);
      return kNoSerialPort;
    }
    Sleep(5);
  }
}

// Phase timing: Sleep() ends on a tick, up to a millisecond and more after
// the time asked for, and over the 82 phases of a frame that adds up. So
// sleep to a margin before a phase's deadline, timed from the line change
// that started it, and wait out the rest on the performance counter. The
// margin follows how late the recent wake-ups were.

static long long theCounterHz;
static long long theLastChange;                 // 0: none since the last sleep
static long long theLatestWake, theWakeMargin;  // in counter ticks

static long long Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The lines as this process last left them, once it has set or cleared
// each since the open. A step of a frame sets one line and clears the
// other, one of the two as a rule where it is already: that call is left
// out, as each one takes its time out of the frame.
static unsigned theKnownLines, theSetLines;  // bit 0 RTS, bit 1 DTR

static void Win32ChangeLine(SerialHandle port, SerialLineOp op) {
  unsigned line = (op == kSetDtr || op == kClrDtr) ? 2 : 1;
  bool set = (op == kSetDtr || op == kSetRts);
  bool already = (theKnownLines & line) && ((theSetLines & line) != 0) == set;
  if (!already) {
    if (EscapeCommFunction(reinterpret_cast<HANDLE>(port),
                           static_cast<DWORD>(op))) {
      theKnownLines |= line;
      theSetLines = set ? (theSetLines | line) : (theSetLines & ~line);
    } else {
      theKnownLines &= ~line;
    }
  }
  theLastChange = Counter();  // once the change is made
}

static long long Microseconds(long long us) {
  return theCounterHz * us / 1000000;
}

static void NoteWakeLateness(long long late) {
  // The worst recent lateness, fading by half in about 20 phases.
  theLatestWake -= theLatestWake / 32;
  if (late > theLatestWake) theLatestWake = late;
  long long margin = theLatestWake + theLatestWake / 2 + Microseconds(100);
  if (margin < Microseconds(500)) margin = Microseconds(500);
  if (margin > Microseconds(4000)) margin = Microseconds(4000);
  theWakeMargin = margin;
}

static void Win32SleepMs(unsigned ms) {
  if (theCounterHz == 0) {
    LARGE_INTEGER hz;
    QueryPerformanceFrequency(&hz);
    theCounterHz = hz.QuadPart;
    theLatestWake = Microseconds(1000);
    theWakeMargin = Microseconds(2000);
  }
  long long start = theLastChange != 0 ? theLastChange : Counter();
  theLastChange = 0;
  long long deadline = start + theCounterHz * ms / 1000;
  long long wake = deadline - theWakeMargin;
  long long left = wake - Counter();
  // Whole milliseconds, rounded down: the request alone never overshoots.
  DWORD sleepMs = left > 0 ? static_cast<DWORD>(left * 1000 / theCounterHz) : 0;
  if (sleepMs > 0) {
    Sleep(sleepMs);
    NoteWakeLateness(Counter() - wake);
  }
  while (Counter() < deadline) {
  }
}

static void Win32Close(SerialHandle port) {
  CloseHandle(reinterpret_cast<HANDLE>(port));
  theKnownLines = theSetLines = 0;  // the next open sets the lines anew
  // After the port, so that the next lampsrv finds it closed.
  ReleasePortMutex(theMutex);
  theMutex = nullptr;
}

const SerialPortOps kSystemSerialPort = {Win32Open, Win32ChangeLine,
                                         Win32SleepMs, Win32Close};
