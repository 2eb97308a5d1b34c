#include "base/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool NumericSocketAddress(const std::string& host, int port,
                          sockaddr_storage* address, socklen_t* length) {
  if (port < 0 || port > 65535) return false;
  // inet_pton reads up to the first NUL: "::\0anything" must not pass as "::".
  if (host.find('\0') != std::string::npos) return false;
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  socklen_t size = 0;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  *address = storage;
  *length = size;
  return true;
}

bool IsNumericAddress(const std::string& host) {
  sockaddr_storage address;
  socklen_t length = 0;
  return NumericSocketAddress(host, 0, &address, &length);
}
