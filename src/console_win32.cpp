// The Windows console.

#include <conio.h>
#include <process.h>

#include <cstdio>

#include "console.h"

// The C runtime's line buffering is full buffering on Windows, so standard
// output goes unbuffered in both modes; the server's log comes in pieces of
// whole lines all the same.
void ConsoleStartDirectMode() { setvbuf(stdout, nullptr, _IONBF, 0); }

void ConsoleStartServer() { setvbuf(stdout, nullptr, _IONBF, 0); }

bool ConsoleKeyWaiting() { return _kbhit() != 0; }

unsigned long ConsoleProcessId() {
  return static_cast<unsigned long>(_getpid());
}
