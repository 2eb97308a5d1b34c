#pragma once

#include <string>

// "host:8080", "192.168.1.10:8080", "[::1]:8080" to host (without the
// brackets) and port (1 to 65535); false for anything else.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

// host and port back to that text: an IPv6 address (any host with a ':')
// goes in brackets, "[::1]:8080".
std::string JoinHostPort(const std::string& host, int port);
