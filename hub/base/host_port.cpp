#include "base/host_port.h"

#include <sys/socket.h>

#include "base/net_address.h"

namespace {

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// The inside of "[...]" must be an IPv6 address: a name in brackets is not.
bool IsIpv6Address(std::string_view text) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(std::string(text), 0, &address, &length) &&
         address.ss_family == AF_INET6;
}

}  // namespace

std::optional<HostAndPort> SplitHostAndPort(std::string_view text) {
  HostAndPort parts;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = text.substr(1, close - 1);
    parts.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    parts.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (parts.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    parts.port = ParsePort(rest.substr(1));
    if (!parts.port) return std::nullopt;
  }
  return parts;
}

std::optional<HostAndPort> SplitServerAddress(std::string_view text) {
  std::optional<HostAndPort> parts = SplitHostAndPort(text);
  if (!parts) return std::nullopt;
  bool usable = parts->bracketed
                    ? IsIpv6Address(parts->host)
                    : parts->host.find_first_of("[]/ ") == std::string::npos;
  if (!usable) return std::nullopt;
  return parts;
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  std::optional<HostAndPort> parts = SplitServerAddress(text);
  if (!parts || !parts->port) return false;
  *host = std::string(parts->host);
  *port = *parts->port;
  return true;
}

std::string JoinHostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
