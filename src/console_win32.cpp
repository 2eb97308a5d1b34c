// The Windows console.

#include <conio.h>

#include <cstdio>

#include "console.h"

void ConsoleStartServer() {
  // The C runtime's line buffering is full buffering on Windows.
  setvbuf(stdout, nullptr, _IONBF, 0);
}

bool ConsoleKeyWaiting() { return _kbhit() != 0; }
