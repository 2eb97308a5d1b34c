#include "stored_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string Failed(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + std::strerror(errno);
}

// lampsrv's listing is under 6400 bytes; a larger file is none of ours.
constexpr std::size_t kLongestFile = 1 << 16;

}  // namespace

std::optional<std::string> LoadStoredListing(const std::string& path,
                                             std::string* error) {
  error->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) *error = Failed("open", path);
    return std::nullopt;
  }
  std::string text;
  char piece[4096];
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Failed("read", path);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(piece, static_cast<std::size_t>(n));
    if (text.size() > kLongestFile) {
      close(fd);
      *error = path + " is too long for a listing";
      return std::nullopt;
    }
  }
  close(fd);
  return text;
}

std::string StoredListingPath(const std::string& state_file) {
  std::size_t slash = state_file.rfind('/');
  if (slash == std::string::npos) return "listing.txt";
  return state_file.substr(0, slash + 1) + "listing.txt";
}
