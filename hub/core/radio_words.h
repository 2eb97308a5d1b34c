#pragma once

#include <cstdint>
#include <vector>

#include "core/translate.h"

// The words a plan step puts on the air through a radio of the hub's own,
// one a frame, in order. A unit's on and off are lampsrv's words
// (Cm17aMakeCommand). A house's dim, bright, all lights on and all units off
// are what X10 remotes send, 0x98, 0x88, 0x90 and 0x80 in the second byte:
// the transceivers and rtl_433 know those, where lampsrv keeps the CM17A's
// table. All lights off and all units on, which remotes do not send, are
// lampsrv's.
std::vector<uint16_t> RadioWordsOf(const PlanStep& step);
