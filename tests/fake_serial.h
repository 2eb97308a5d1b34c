#pragma once

#include <string>
#include <vector>

#include "serial.h"

// A recording serial port with a virtual clock: every open, line change,
// pause and close is logged, so a frame costs no real 1.2 s.
struct FakeSerialPhase {
  bool dtr;  // true: set
  bool rts;
  unsigned ms;
};

struct FakeSerial {
  bool opens = true;  // whether open() succeeds
  // What a failing open() says, as the system port would.
  std::string open_failure = "No such file or directory";
  std::vector<std::string>
      calls;  // "open /dev/ttyS0", "CLRDTR", "sleep 15", "close"
  std::vector<FakeSerialPhase> phases;  // the line state during each pause
  std::vector<std::string> devices;     // every device name open() was given
  bool dtr = true, rts = true;
  bool is_open = false;
  unsigned long long now_ms = 0;
};

// Installs a fresh fake as the driver's port for the life of the guard.
class FakeSerialGuard {
 public:
  explicit FakeSerialGuard(bool opens = true,
                           const char* openFailure = nullptr);
  ~FakeSerialGuard();
  FakeSerial& port();
};

// The bits of the phases after the reset: '1' for a DTR drop, '0' for an RTS
// drop, '?' for a phase that is neither.
std::string DecodeBits(const std::vector<FakeSerialPhase>& phases);

// The line operations and pauses of sending `bits`, '1' and '0' characters,
// as the transmitter wants them.
std::vector<std::string> ExpectedBitCalls(const std::string& bits);
