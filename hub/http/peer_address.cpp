#include "http/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/net_address.h"

namespace {

const in6_addr* Ipv6Of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET6) return nullptr;
  const in6_addr& v6 =
      reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_V4MAPPED(&v6) ? nullptr : &v6;
}

}  // namespace

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
              text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 =
        reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

std::string PeerKey(const sockaddr* address) {
  const in6_addr* v6 = Ipv6Of(address);
  if (v6 == nullptr) return AddressText(address);
  in6_addr prefix = *v6;
  std::memset(&prefix.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

std::string CanonicalAddress(const std::string& given) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!NumericSocketAddress(given, 0, &address, &length)) return given;
  return AddressText(reinterpret_cast<sockaddr*>(&address));
}
