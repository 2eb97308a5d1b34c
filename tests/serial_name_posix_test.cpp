#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "serial.h"

TEST(SerialDeviceName, ComPortNIsTtySNMinusOne) {
  const struct {
    int number;
    const char* name;
  } kCases[] = {{1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {10, "/dev/ttyS9"},
                {0, ""},           {-1, ""},          {-2147483647 - 1, ""}};
  char name[80];
  for (const auto& c : kCases) {
    SerialDeviceName(c.number, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.number;
  }
}

TEST(SystemSerialPort, AbsentOrNonTerminalDevicesDoNotOpenAndSayWhy) {
  const struct {
    const char* device;
    const char* reason;
  } kCases[] = {
      {"", "no such port"},
      {"/dev/ttyS-1", "No such file or directory"},
      {"/nonexistent/tty", "No such file or directory"},
      {"/dev/null", "not a serial port"},
  };
  for (const auto& c : kCases) {
    SerialSetOpenFailure("");
    EXPECT_EQ(kSystemSerialPort.open(c.device), kNoSerialPort) << c.device;
    EXPECT_STREQ(SerialOpenFailure(), c.reason) << c.device;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal stands in for a serial port: it opens, locks and closes
// like one (its modem lines are not there to set).
class Pty : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    device_ = ptsname(master_);
    // /dev/pts/3 locks as /run/lock/lampsrv-pts_3.lock.
    lockFile_ = "/run/lock/lampsrv-pts_" + device_.substr(9) + ".lock";
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }
  // Whether another lampsrv could take the lock file now.
  bool LockFileFree() {
    int fd = open(lockFile_.c_str(), O_RDONLY);
    if (fd < 0) return errno == ENOENT;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
  int master_ = -1;
  std::string device_, lockFile_;
};

}  // namespace

TEST_F(Pty, LockFileIsHeldFromOpenToCloseUnderEveryNameOfTheDevice) {
  if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock";
  char link[] = "/tmp/lampsrv-serial-XXXXXX";
  ASSERT_NE(mkdtemp(link), nullptr);
  std::string alias = std::string(link) + "/by-id-adapter";
  ASSERT_EQ(symlink(device_.c_str(), alias.c_str()), 0);
  for (const std::string& name : {device_, alias}) {
    SerialHandle port = kSystemSerialPort.open(name.c_str());
    ASSERT_NE(port, kNoSerialPort) << SerialOpenFailure();
    EXPECT_FALSE(LockFileFree()) << name;
    struct stat status;
    ASSERT_EQ(stat(lockFile_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "others' lampsrv must open it";
    kSystemSerialPort.close(port);
    EXPECT_TRUE(LockFileFree()) << name;
  }
  unlink(alias.c_str());
  rmdir(link);
  unlink(lockFile_.c_str());
}

TEST_F(Pty, DeviceHeldByAnotherProgramFailsAtOnce) {
  int holder = open(device_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(kSystemSerialPort.open(device_.c_str()), kNoSerialPort);
  // Each further open would raise the holder's lines: no waiting here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_STREQ(SerialOpenFailure(),
               "Device or resource busy (in use by another program)");
  close(holder);
  EXPECT_TRUE(LockFileFree()) << "a failed open lets the lock file go";
  SerialHandle port = kSystemSerialPort.open(device_.c_str());
  ASSERT_NE(port, kNoSerialPort) << SerialOpenFailure();
  kSystemSerialPort.close(port);
  unlink(lockFile_.c_str());
}

TEST(SystemSerialPort, SleepIsNeverShorterThanAskedFromTheLastLineChange) {
  // A descriptor that is no port: the line change fails, but it still marks
  // the start of the phase.
  Clock::time_point change = Clock::now();
  kSystemSerialPort.change_line(kNoSerialPort, kClrDtr);
  kSystemSerialPort.sleep_ms(15);
  Clock::time_point end = Clock::now();
  EXPECT_GE(end - change, std::chrono::milliseconds(15));
  // No line change since that sleep: the next one counts from its call, not
  // from the old change.
  kSystemSerialPort.sleep_ms(15);
  EXPECT_GE(Clock::now() - end, std::chrono::milliseconds(15));
}
