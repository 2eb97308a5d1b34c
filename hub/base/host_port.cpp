#include "base/host_port.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdlib>

#include "base/net_address.h"

namespace {

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int value = std::atoi(text.c_str());
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// The inside of "[...]" must be an IPv6 address: a name in brackets is not.
bool IsIpv6Address(const std::string& text) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(text, 0, &address, &length) &&
         address.ss_family == AF_INET6;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string name = text.substr(0, colon);
  if (!name.empty() && name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
    if (!IsIpv6Address(name)) return false;
  } else if (name.empty() || name.find_first_of(":[]/ ") != std::string::npos) {
    return false;
  }
  int number = 0;
  if (!ParsePort(text.substr(colon + 1), &number)) return false;
  *host = name;
  *port = number;
  return true;
}

std::string JoinHostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
