// Serial ports on Linux and other POSIX systems.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>

#include "serial.h"

// COM port n is /dev/ttyS{n-1}, the usual mapping; 0 and below name nothing.
void SerialDeviceName(int comPortNumber, char* name, size_t size) {
  if (comPortNumber < 1) {
    snprintf(name, size, "%s", "");
    return;
  }
  snprintf(name, size, "/dev/ttyS%d", comPortNumber - 1);
}

static SerialHandle PosixOpen(const char* device) {
  if (device[0] == '\0') return kNoSerialPort;
  // Non-blocking, so that a port without carrier does not hang the open.
  int fd;
  do {
    fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSerialPort;
  // The flock keeps two programs from driving one transmitter at once;
  // TIOCEXCL keeps other programs from opening the port meanwhile.
  if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return kNoSerialPort;
  }
  return fd;
}

static void PosixChangeLine(SerialHandle port, SerialLineOp op) {
  int line = (op == kSetDtr || op == kClrDtr) ? TIOCM_DTR : TIOCM_RTS;
  bool set = (op == kSetDtr || op == kSetRts);
  ioctl(static_cast<int>(port), set ? TIOCMBIS : TIOCMBIC, &line);
}

// Linux lets a sleep overrun by its timer slack, 50 us by default; over the
// 82 phases of a frame that adds up, so ask for the least.
static bool TightenTimerSlack() {
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  return true;
}

// Sleeps to an absolute deadline, so a signal never shortens a phase.
static void PosixSleepMs(unsigned ms) {
  static bool tightened = TightenTimerSlack();
  (void)tightened;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

static void PosixClose(SerialHandle port) {
  int fd = static_cast<int>(port);
  // Exclusive mode belongs to the tty, not to this descriptor: drop it, or
  // the port stays closed to others while anyone else holds it open.
  ioctl(fd, TIOCNXCL);
  close(fd);  // releases the flock
}

const SerialPortOps kSystemSerialPort = {PosixOpen, PosixChangeLine,
                                         PosixSleepMs, PosixClose};
