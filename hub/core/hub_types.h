#pragma once

#include <optional>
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

// One unit as the front ends show it: its label, kind, assumed state, and
// whether lampsrv has answered yet.
struct UnitView {
  UnitCode code;
  std::string label;
  UnitKind kind;
  UnitState state;
  bool pending = false;  // sent, and lampsrv has not answered yet
  std::string note{};    // "" or why the state is not known
  // Whether the last command the hub sent to it was heard on the air: empty
  // while not known (no receiver heard yet, no command since the start, a
  // command a receiver cannot report, one not yet judged).
  std::optional<bool> heard{};
  // The level counts a remote's dim or bright steps heard on the air: an
  // estimate, until the hub sends the unit a command.
  bool estimated = false;
};

// What the front ends say of the hub's links.
struct HubStatus {
  bool lampsrv_up = false;
  std::string transmitter{};  // "" or why lampsrv's serial port fails
  std::string saving{};       // "" or why state.json cannot be saved
  std::string listing{};      // "" or why lampsrv's listing gives no units
  bool receiver = false;      // an X10 RF frame was heard since the start
  // "" or the line said after commands in a row not heard on the air.
  std::string unheard{};
  // Whether the last command judged was heard on the air; empty before any.
  std::optional<bool> last_heard{};
  // Events on the receiver's topic that were no X10 RF frame to go by
  // (junk, other devices, spoilt complements), since the start.
  long rf_ignored = 0;

  // The units can be switched: lampsrv answers, its transmitter works and
  // its listing has units.
  bool available() const {
    return lampsrv_up && transmitter.empty() && listing.empty();
  }
};
