#pragma once

#include <string>

#include "core/translate.h"
#include "core/unit_code.h"

// The small types the hub's parts share with the hub and its front ends,
// apart from the Hub itself, so that the parts need not include hub.h (which
// includes them).

// A unit of lampsrv's listing as the hub goes by it.
struct HubUnit {
  UnitCode code;
  std::string label;
  UnitKind kind;
};

// Why the hub does not take a command.
enum class Refusal {
  kNone,
  kUnknown,
  kBadValue,
  kQueueFull,
  kLampsrvDown,
  kTransmitterFailing,  // message: the STATUS line's text after "FAIL "
  kBusy,  // the transmitter is booked beyond the queue's time bound
};

// The hub's answer to a command submitted to it.
struct Submitted {
  Refusal refusal = Refusal::kNone;
  std::string message;  // for the client, when refused
  int retry_after = 0;  // seconds, with kQueueFull and kBusy
};
