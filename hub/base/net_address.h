#pragma once

#include <sys/socket.h>

#include <string>

// "127.0.0.1" or "::1" (no brackets) and a port to a socket address, without
// the resolver. False, and nothing written, for anything else (a host name,
// a bracketed address, a port outside 0..65535).
bool NumericSocketAddress(const std::string& host, int port,
                          sockaddr_storage* address, socklen_t* length);

// "127.0.0.1" or "::1" (no brackets): an address the hub uses without the
// resolver.
bool IsNumericAddress(const std::string& host);
