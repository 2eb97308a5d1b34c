#pragma once

#include <cstdint>
#include <optional>

// How far into a TCP connection's incoming bytes its socket has been read:
// the bytes received from the peer so far, less those still waiting to be
// read. Every descriptor of the socket reads the one stream, so this is
// where the next read on any of them begins. Empty when the socket cannot
// say (not TCP, or bytes kept arriving while it was asked).
std::optional<std::uint64_t> BytesReadFrom(int fd);

// The bytes received from the peer so far, read or not.
std::optional<std::uint64_t> BytesReceivedOn(int fd);
