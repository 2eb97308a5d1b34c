#pragma once

#include <optional>
#include <string>
#include <string_view>

// The one reading of host and port, for lampsrv's address, the listeners,
// the broker's URL and the Host and Origin headers: "host", "host:port",
// "[address]" or "[address]:port". The host comes without its brackets (not
// empty; without them it holds no ':'), the port when one is given (decimal
// digits, 1 to 65535). Nothing for any other text. What a host may be
// beyond that is each reader's own rule; the views are into `text`.
struct HostAndPort {
  std::string_view host;
  bool bracketed = false;
  std::optional<int> port;
};
std::optional<HostAndPort> SplitHostAndPort(std::string_view text);

// A host the hub connects to or listens on: in brackets an IPv6 address,
// else a name or an IPv4 address without '[', ']', '/' or spaces.
std::optional<HostAndPort> SplitServerAddress(std::string_view text);

// "host:8080", "192.168.1.10:8080", "[::1]:8080" to host (without the
// brackets) and port: a server address with its port; false for anything
// else.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

// host and port back to that text: an IPv6 address (any host with a ':')
// goes in brackets, "[::1]:8080".
std::string JoinHostPort(const std::string& host, int port);
