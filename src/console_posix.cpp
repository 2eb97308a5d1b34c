// The console on POSIX systems. On a terminal, a key press is any byte
// typed; the terminal goes into non-canonical, no-echo mode for that while
// the server runs in the foreground, and is put back at every exit and
// before a Ctrl-Z stops the process. Otherwise, as under a service manager or
// a test, a byte waiting on standard input counts as a key press, and its end
// (or /dev/null, or no standard input at all) never does.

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
static termios savedTerminal;  // the modes we found when we took it
// Whether the terminal is in our modes and must be put back. Signal handlers
// change it too.
static volatile sig_atomic_t terminalTaken = 0;

static const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether our process group owns the terminal. A terminal that is not our
// controlling one has no owner to ask; it counts as ours.
static bool InForeground() {
  pid_t owner = tcgetpgrp(STDIN_FILENO);
  return owner < 0 || owner == getpgrp();
}

// Sets the terminal's modes, dropping input not yet read. SIGTTOU is held
// back meanwhile: a process in the background that changes the modes would
// otherwise be stopped by it.
static void SetTerminal(const termios* modes) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &before);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, modes);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Our modes, only from the foreground: there, keys typed are ours. The modes
// to put back are read each time, as the shell gives them to its foreground
// job (in the background they are the shell's line editor's, not these).
static void TakeTerminal() {
  if (terminalTaken || !InForeground()) return;
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  SetTerminal(&raw);
  terminalTaken = 1;
}

static void ReleaseTerminal() {
  if (!terminalTaken) return;
  SetTerminal(&savedTerminal);
  terminalTaken = 0;
}

// Puts the terminal back, then ends the process as the default action would.
static void ReleaseAndDie(int signalNumber) {
  ReleaseTerminal();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

static void OnSignal(int signalNumber, void (*handler)(int)) {
  struct sigaction action;
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the shell in its own modes, then the
// process stops as it would have without this handler.
static void ReleaseAndStop(int) {
  int savedErrno = errno;
  ReleaseTerminal();
  signal(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  raise(SIGTSTP);  // held back while this handler runs...
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // ...and stops us here
  // Continued; OnContinue has taken the terminal if we are in front.
  OnSignal(SIGTSTP, ReleaseAndStop);
  errno = savedErrno;
}

// Continued (fg, bg, or a SIGCONT after a SIGSTOP): our modes in the
// foreground, the shell's in the background.
static void OnContinue(int) {
  int savedErrno = errno;
  if (InForeground()) {
    TakeTerminal();
  } else {
    ReleaseTerminal();
  }
  errno = savedErrno;
}

// The signals whose handlers change the terminal, held back while the main
// flow does so itself.
static void HoldSignals(bool hold) {
  static sigset_t held, before;
  if (hold) {
    sigemptyset(&held);
    for (int signalNumber : kEndingSignals) sigaddset(&held, signalNumber);
    sigaddset(&held, SIGTSTP);
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &before);
  } else {
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
}

static void StartTerminal() {
  termios modes;
  if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
  stdinIsTerminal = true;
  atexit(ReleaseTerminal);
  HoldSignals(true);
  for (int signalNumber : kEndingSignals) {
    OnSignal(signalNumber, ReleaseAndDie);
  }
  OnSignal(SIGTSTP, ReleaseAndStop);
  OnSignal(SIGCONT, OnContinue);
  TakeTerminal();
  HoldSignals(false);
}

void ConsoleStartDirectMode() {
  static char lineBuffer[BUFSIZ];
  setvbuf(stdout, lineBuffer, _IOLBF, sizeof lineBuffer);
}

void ConsoleStartServer() {
  // The server's log gathers whole lines and hands them over in one piece;
  // each piece is one write.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // A closed standard input never gives a key; its descriptor number may
  // soon belong to a socket, so it must not be polled.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    stdinEnded = true;
    return;
  }
  if (isatty(STDIN_FILENO)) StartTerminal();
}

// In the background the terminal's input is the shell's: it is not looked
// at. A job brought to the foreground while running gets no SIGCONT, so the
// terminal is taken here as well.
static bool TerminalKeyWaiting() {
  if (!InForeground()) return false;
  if (!terminalTaken) {
    HoldSignals(true);
    TakeTerminal();
    HoldSignals(false);
  }
  pollfd entry = {STDIN_FILENO, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool ConsoleKeyWaiting() {
  if (stdinEnded) return false;
  if (stdinIsTerminal) return TerminalKeyWaiting();
  pollfd entry = {STDIN_FILENO, POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & POLLNVAL) {
    stdinEnded = true;
    return false;
  }
  // A pipe or file: read the byte, as end of input also polls readable.
  char byte;
  ssize_t got = read(STDIN_FILENO, &byte, 1);
  if (got == 1) return true;
  if (got == 0 || (errno != EAGAIN && errno != EINTR)) stdinEnded = true;
  return false;
}

unsigned long ConsoleProcessId() {
  return static_cast<unsigned long>(getpid());
}
