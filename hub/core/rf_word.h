#pragma once

#include <cstdint>
#include <optional>

// X10 RF carries the CM17A's 16-bit command word as 32 bits: the word's
// first byte, that byte's complement, the second byte and its complement,
// each most significant bit first. The complements let a receiver throw away
// a frame spoilt on the air.

// The 32 bits a radio sends for `word`, first byte in the top eight bits.
uint32_t AirBitsOf(uint16_t word);

// The word of 32 bits heard on the air; empty when a complement does not
// match its byte.
std::optional<uint16_t> WordOfAirBits(uint32_t bits);

// The second byte of the house functions X10 remotes send, which the
// transceivers and receivers know; lampsrv's CM17A table has its own for
// dim, bright and all lights on (src/cm17a_command.cpp).
constexpr uint16_t kRemoteDim = 0x98;
constexpr uint16_t kRemoteBright = 0x88;
constexpr uint16_t kRemoteAllLightsOn = 0x90;
constexpr uint16_t kRemoteAllUnitsOff = 0x80;
