// Serial ports on Linux and other POSIX systems.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <cstring>

#include "serial.h"

static char theOpenFailure[160];

void SerialSetOpenFailure(const char* reason) {
  snprintf(theOpenFailure, sizeof theOpenFailure, "%s", reason);
}

const char* SerialOpenFailure() { return theOpenFailure; }

// COM port n is /dev/ttyS{n-1}, the usual mapping; 0 and below name nothing.
void SerialDeviceName(int comPortNumber, char* name, size_t size) {
  if (comPortNumber < 1) {
    snprintf(name, size, "%s", "");
    return;
  }
  snprintf(name, size, "/dev/ttyS%d", comPortNumber - 1);
}

static const long long kNsPerMs = 1000000LL;
static const long long kBusyPollNs = 5 * kNsPerMs;

static long long MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// An absolute deadline, so that a signal never shortens the sleep.
static void SleepUntilNs(long long deadline) {
  timespec until;
  until.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
  until.tv_nsec = static_cast<long>(deadline % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

// The lock file --------------------------------------------------------------
//
// Every open of a tty raises DTR and RTS, even while another descriptor
// holds the port, and TIOCEXCL turns away only openers without privilege: a
// lampsrv run as root that opened the device to find it busy would cut the
// frame of the lampsrv holding it. So lampsrv instances wait for each other
// on a lock file and open the device only once they hold it.
//
// The name is lampsrv's own, not the LCK..ttyS0 of the UUCP scheme: that file
// must hold the owner's process number and vanish with it, and a left-over
// empty one would keep programs that honour the scheme off the port.

static const char kLockDirectory[] = "/run/lock";
static const int kLockBusy = -2;

// /run/lock/lampsrv-ttyS0.lock for /dev/ttyS0 and for every symlink to it,
// such as a /dev/serial/by-id name.
static bool LockFilePath(const char* device, char* path, size_t size) {
  char real[PATH_MAX];
  if (realpath(device, real) == nullptr) return false;
  const char* name = real;
  if (strncmp(real, "/dev/", 5) == 0) name += 5;
  int length = snprintf(path, size, "%s/lampsrv-%s.lock", kLockDirectory, name);
  if (length < 0 || static_cast<size_t>(length) >= size) return false;
  for (char* c = path + sizeof kLockDirectory; *c != '\0'; ++c) {
    if (*c == '/') *c = '_';
  }
  return true;
}

// The lock file, opened for flock only; -1 when there is none to be had.
static int OpenLockFile(const char* path) {
  const int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = open(path, kFlags);
    if (fd < 0 && errno == ENOENT) {
      // Created by a call of its own: where protected_regular is on, an
      // O_CREAT open of another user's file in a sticky directory fails.
      fd = open(path, kFlags | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      // Whatever the umask: lampsrv run by other users must open it too.
      if (fd >= 0) fchmod(fd, 0644);
    }
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

// The held lock file's descriptor; -1 to go on without one; kLockBusy when
// another lampsrv still held it at `deadline`.
static int LockDevice(const char* device, long long deadline) {
  char path[PATH_MAX + sizeof kLockDirectory + 16];
  if (!LockFilePath(device, path, sizeof path)) return -1;
  int fd = OpenLockFile(path);
  if (fd < 0) return -1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return -1;
    }
    if (MonotonicNs() >= deadline) {
      close(fd);
      return kLockBusy;
    }
    SleepUntilNs(MonotonicNs() + kBusyPollNs);
  }
}

// Each open port's lock file, for the close. The driver holds one port at a
// time; the rest is room to spare.
static struct {
  int port;
  int lock;
} theLockFiles[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};

static bool RememberLockFile(int port, int lock) {
  for (auto& entry : theLockFiles) {
    if (entry.port == -1) {
      entry.port = port;
      entry.lock = lock;
      return true;
    }
  }
  return false;
}

static void ReleaseLockFile(int port) {
  for (auto& entry : theLockFiles) {
    if (entry.port == port) {
      if (entry.lock >= 0) close(entry.lock);
      entry.port = -1;
      entry.lock = -1;
    }
  }
}

// The device -----------------------------------------------------------------

// The group whose members may open `device`, for the advice on a refusal.
static const char* AccessGroup(const char* device, char* buffer, size_t size) {
  struct stat status;
  group entry;
  group* found = nullptr;
  if (stat(device, &status) == 0 && status.st_gid != 0 &&
      getgrgid_r(status.st_gid, &entry, buffer, size, &found) == 0 &&
      found != nullptr) {
    return found->gr_name;
  }
#ifdef __linux__
  return "dialout";  // Debian's, Ubuntu's and Fedora's serial-port group
#else
  return nullptr;
#endif
}

static void NoteOpenError(const char* device, int error) {
  char reason[160];
  char groupBuffer[1024];
  const char* group = nullptr;
  if (error == EACCES || error == EPERM) {
    group = AccessGroup(device, groupBuffer, sizeof groupBuffer);
  }
  if (group != nullptr) {
    snprintf(reason, sizeof reason, "%s (add the user to the %s group)",
             strerror(error), group);
  } else if (error == EBUSY) {
    snprintf(reason, sizeof reason, "%s (in use by another program)",
             strerror(error));
  } else {
    snprintf(reason, sizeof reason, "%s", strerror(error));
  }
  SerialSetOpenFailure(reason);
}

// Non-blocking, so that a port without carrier does not hang the open. EBUSY
// is TIOCEXCL turning the open away before the tty driver raises DTR and
// RTS, so trying again until `deadline` cannot disturb the holder's frame.
static int OpenDevice(const char* device, long long deadline) {
  for (;;) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    int error = errno;
    if (error == EINTR) continue;
    if (error == EBUSY && MonotonicNs() < deadline) {
      SleepUntilNs(MonotonicNs() + kBusyPollNs);
      continue;
    }
    NoteOpenError(device, error);
    return -1;
  }
}

static SerialHandle PosixOpen(const char* device) {
  if (device[0] == '\0') {
    SerialSetOpenFailure("no such port");
    return kNoSerialPort;
  }
  long long deadline = MonotonicNs() + kSerialBusyWaitMs * kNsPerMs;
  int lock = LockDevice(device, deadline);
  if (lock == kLockBusy) {
    SerialSetOpenFailure(
        "Device or resource busy (another lampsrv held it for 5 seconds)");
    return kNoSerialPort;
  }
  int fd = OpenDevice(device, deadline);
  if (fd >= 0) {
    // A failed flock means a program that holds the port without TIOCEXCL,
    // or any holder when we are root. The open has already raised its lines,
    // so there is no trying again: every further open would disturb it.
    if (!isatty(fd)) {
      SerialSetOpenFailure("not a serial port");
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      NoteOpenError(device, EBUSY);
    } else if (ioctl(fd, TIOCEXCL) != 0) {
      NoteOpenError(device, errno);
    } else if (!RememberLockFile(fd, lock)) {
      NoteOpenError(device, EMFILE);
      ioctl(fd, TIOCNXCL);
    } else {
      return fd;
    }
    close(fd);
  }
  if (lock >= 0) close(lock);
  return kNoSerialPort;
}

// Phase timing ---------------------------------------------------------------
//
// A phase runs from the line change that starts it. Linux wakes a sleeper
// 50 to 150 us late, and over the 82 phases of a frame that adds up to 1%:
// so sleep to a margin before the deadline and wait out the rest on the
// clock. The margin follows how late the recent wake-ups were.

static long long theLastChangeNs = -1;  // until the next sleep
static long long theLatestWakeNs = 500000;
static long long theWakeMarginNs = 800000;

// The lines as this process last left them, once it has set or cleared
// each since the open. A step of a frame sets one line and clears the
// other, and one of the two is as a rule where it should be already: that
// ioctl is left out, as each one costs tens of microseconds on the wire's
// time (more on a USB adapter).
static int theKnownLines = 0;  // TIOCM_DTR and TIOCM_RTS once known
static int theSetLines = 0;

static void ForgetLines() { theKnownLines = theSetLines = 0; }

static void PosixChangeLine(SerialHandle port, SerialLineOp op) {
  int line = (op == kSetDtr || op == kClrDtr) ? TIOCM_DTR : TIOCM_RTS;
  bool set = (op == kSetDtr || op == kSetRts);
  bool already = (theKnownLines & line) && ((theSetLines & line) != 0) == set;
  if (!already) {
    if (ioctl(static_cast<int>(port), set ? TIOCMBIS : TIOCMBIC, &line) == 0) {
      theKnownLines |= line;
      theSetLines = set ? (theSetLines | line) : (theSetLines & ~line);
    } else {
      theKnownLines &= ~line;
    }
  }
  // Taken once the change is made, so the phase is never short.
  theLastChangeNs = MonotonicNs();
}

// Linux lets a sleep overrun by its timer slack, 50 us by default: ask for
// the least.
static bool TightenTimerSlack() {
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  return true;
}

static void NoteWakeLateness(long long late) {
  // The worst recent lateness, fading by half in about 20 phases.
  theLatestWakeNs -= theLatestWakeNs / 32;
  if (late > theLatestWakeNs) theLatestWakeNs = late;
  long long margin = theLatestWakeNs + theLatestWakeNs / 2 + 50000;
  if (margin < 200000) margin = 200000;
  if (margin > 4000000) margin = 4000000;
  theWakeMarginNs = margin;
}

static void PosixSleepMs(unsigned ms) {
  static bool tightened = TightenTimerSlack();
  (void)tightened;
  long long start = theLastChangeNs >= 0 ? theLastChangeNs : MonotonicNs();
  theLastChangeNs = -1;
  long long deadline = start + ms * kNsPerMs;
  long long wake = deadline - theWakeMarginNs;
  if (wake > MonotonicNs()) {
    SleepUntilNs(wake);
    NoteWakeLateness(MonotonicNs() - wake);
  }
  while (MonotonicNs() < deadline) {
  }
}

static void PosixClose(SerialHandle port) {
  int fd = static_cast<int>(port);
  // Exclusive mode belongs to the tty, not to this descriptor: drop it, or
  // the port stays closed to others while anyone else holds it open.
  ioctl(fd, TIOCNXCL);
  close(fd);      // releases the flock
  ForgetLines();  // the next open raises both
  // The lock file last, so that the next lampsrv finds the device closed.
  ReleaseLockFile(fd);
}

const SerialPortOps kSystemSerialPort = {PosixOpen, PosixChangeLine,
                                         PosixSleepMs, PosixClose};
