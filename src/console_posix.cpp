// The console on POSIX systems. On a terminal, a key press is any byte
// typed; the terminal goes into non-canonical, no-echo mode for that and is
// put back at every exit. Otherwise, as under a service manager or a test, a
// byte waiting on standard input counts as a key press, and its end (or
// /dev/null, or no standard input at all) never does.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"

static bool stdinIsTerminal = false;
static bool stdinEnded = false;
static termios savedTerminal;

static void RestoreTerminal() {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
}

// Puts the terminal back, then ends the process as the default action would.
static void RestoreAndDie(int signalNumber) {
  RestoreTerminal();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

static void TakeTerminal() {
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  stdinIsTerminal = true;
  atexit(RestoreTerminal);
  const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int signalNumber : kEndingSignals) signal(signalNumber, RestoreAndDie);
  termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
}

void ConsoleStartServer() {
  static char logBuffer[BUFSIZ];
  setvbuf(stdout, logBuffer, _IOLBF, sizeof logBuffer);
  // A closed standard input never gives a key; its descriptor number may
  // soon belong to a socket, so it must not be polled.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    stdinEnded = true;
    return;
  }
  if (isatty(STDIN_FILENO)) TakeTerminal();
}

bool ConsoleKeyWaiting() {
  if (stdinEnded) return false;
  pollfd entry = {STDIN_FILENO, POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & POLLNVAL) {
    stdinEnded = true;
    return false;
  }
  if (stdinIsTerminal) return (entry.revents & POLLIN) != 0;
  // A pipe or file: read the byte, as end of input also polls readable.
  char byte;
  ssize_t got = read(STDIN_FILENO, &byte, 1);
  if (got == 1) return true;
  if (got == 0 || (errno != EAGAIN && errno != EINTR)) stdinEnded = true;
  return false;
}
