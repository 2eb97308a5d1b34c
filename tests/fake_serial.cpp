/*
 * Stands in for the serial port by handing the driver a table of functions that log to one shared
 * FakeSerial. A FakeSerialGuard creates that object and installs the table, and its destructor
 * undoes both. Pauses advance a virtual clock and store the line state, from which DecodeBits
 * reads the sent bits back.
 */
#include "fake_serial.h"

#include "cm17a.h"

// The port functions take no context argument, so they reach the fake through this pointer. It is
// valid only while a guard lives, and guards must not overlap.
static FakeSerial* theFake = nullptr;

static SerialHandle FakeOpen(const char* device) {
  // Logged before the outcome is decided, so refused opens count too.
  theFake->devices.push_back(device);
  theFake->calls.push_back(std::string("open ") + device);
  if (!theFake->opens) {
    SerialSetOpenFailure(theFake->open_failure.c_str());
    return kNoSerialPort;
  }
  theFake->is_open = true;
  return 7;
}

static void FakeChangeLine(SerialHandle port, SerialLineOp op) {
  if (port != 7 || !theFake->is_open) {
    theFake->calls.push_back("line change on a closed port");
    return;
  }
  static const char* const kNames[] = {"SETRTS", "CLRRTS", "SETDTR", "CLRDTR"};
  // The names must stand in the order of the SerialLineOp values, counted from kSetRts.
  theFake->calls.push_back(kNames[op - kSetRts]);
  if (op == kSetRts || op == kClrRts) theFake->rts = (op == kSetRts);
  if (op == kSetDtr || op == kClrDtr) theFake->dtr = (op == kSetDtr);
}

static void FakeSleep(unsigned ms) {
  theFake->calls.push_back("sleep " + std::to_string(ms));
  theFake->phases.push_back({theFake->dtr, theFake->rts, ms});
  theFake->now_ms += ms;
}

static void FakeClose(SerialHandle port) {
  theFake->calls.push_back(port == 7 ? "close" : "close of a bad handle");
  theFake->is_open = false;
}

static const SerialPortOps kFakeOps = {FakeOpen, FakeChangeLine, FakeSleep,
                                       FakeClose};

FakeSerialGuard::FakeSerialGuard(bool opens, const char* openFailure) {
  theFake = new FakeSerial;
  theFake->opens = opens;
  if (openFailure != nullptr) theFake->open_failure = openFailure;
  Cm17aUsePortOps(&kFakeOps);
}

FakeSerialGuard::~FakeSerialGuard() {
  // The system port goes back in before the fake is deleted, so the driver no longer holds
  // functions that use it.
  Cm17aUsePortOps(&kSystemSerialPort);
  delete theFake;
  theFake = nullptr;
}

FakeSerial& FakeSerialGuard::port() { return *theFake; }

// Two frames of 40 bits make 2 + 80 + 2 + 80 = 164 phases and decode to 81 characters, the second
// reset included.
std::string DecodeBits(const std::vector<FakeSerialPhase>& phases) {
  std::string bits;
  // phases[0] and [1] are the reset; then two phases a bit.
  for (size_t i = 2; i + 1 < phases.size(); i += 2) {
    const FakeSerialPhase& low = phases[i];
    if (!low.dtr && low.rts) {
      bits += '1';
    } else if (low.dtr && !low.rts) {
      bits += '0';
    } else {
      bits += '?';
    }
  }
  return bits;
}

// The line that stays high is set before the other is cleared, so the two are not low together.
std::vector<std::string> ExpectedBitCalls(const std::string& bits) {
  std::vector<std::string> calls;
  for (char bit : bits) {
    if (bit == '1') {
      calls.insert(calls.end(), {"SETRTS", "CLRDTR"});
    } else {
      calls.insert(calls.end(), {"SETDTR", "CLRRTS"});
    }
    calls.insert(calls.end(), {"sleep 15", "SETDTR", "SETRTS", "sleep 15"});
  }
  return calls;
}
