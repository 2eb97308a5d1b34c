#pragma once

#include <string>

// "host:8080", "192.168.1.10:8080", "[::1]:8080" to host (without the
// brackets) and port (1 to 65535); false for anything else.
bool SplitHostPort(const std::string& text, std::string* host, int* port);
