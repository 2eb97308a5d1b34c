#pragma once

#include <sys/socket.h>

#include <string>

// A client's address as the web server shows and counts it.

// "192.168.1.7", "fd00::7"; an IPv4 peer on an IPv6 socket comes out as
// IPv4; "?" for none.
std::string AddressText(const sockaddr* address);

// What the per-address limits (connections, event streams, token failures)
// count a peer as: its IPv4 address, or for IPv6 its /64
// ("fd00:1:2:3::/64"), since one device on an IPv6 network may take
// addresses from its whole /64 at will.
std::string PeerKey(const sockaddr* address);

// AddressText() of a numeric address given as an option ("::ffff:10.0.0.1"
// is "10.0.0.1"); anything else as given.
std::string CanonicalAddress(const std::string& given);
