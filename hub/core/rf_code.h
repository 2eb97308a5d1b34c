#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

// An X10 RF frame as the raw timings a radio of the hub's own sends
// (ESPHome's remote_transmitter takes them as they are): microseconds, marks
// positive and spaces negative. Each copy is 8.8 ms of carrier, 4.4 ms of
// silence, the 32 bits of AirBitsOf (each a 0.55 ms pulse, then 0.55 ms of
// silence for a 0 or 1.65 ms for a 1, most significant first), one more
// pulse and 40 ms of silence; the frame is kRfCopies copies, as X10 remotes
// send it, so that a receiver that loses one still takes it.
constexpr int kRfCopies = 5;

std::vector<int> RfCodeOf(uint16_t word);

// How long `code` takes on the air.
std::chrono::microseconds AirTimeOf(const std::vector<int>& code);
