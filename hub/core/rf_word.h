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
