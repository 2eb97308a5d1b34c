#include "http/socket_offset.h"

// The kernel's own tcp_info (tcpi_bytes_received); glibc's netinet/tcp.h
// lacks it and may not be included beside this one.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

std::optional<std::uint64_t> BytesReceivedOn(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) +
                   sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// The two counts come from two calls: they are taken as one only when no
// byte arrived between them.
std::optional<std::uint64_t> BytesReadFrom(int fd) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::optional<std::uint64_t> before = BytesReceivedOn(fd);
    int unread = 0;
    if (!before || ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) break;
    std::optional<std::uint64_t> after = BytesReceivedOn(fd);
    if (after == before && static_cast<std::uint64_t>(unread) <= *before) {
      return *before - static_cast<std::uint64_t>(unread);
    }
  }
  return std::nullopt;
}
