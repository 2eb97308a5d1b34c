#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Failed(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + std::strerror(errno);
}

std::string NotRegular(const std::string& path) {
  return path + " is no regular file";
}

// Closes the descriptor however the read ends.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> ReadRegularFile(const std::string& path,
                                           std::size_t limit,
                                           const std::string& what,
                                           std::string* error) {
  error->clear();
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) {
    if (errno != ENOENT) *error = Failed("stat", path);
    return std::nullopt;
  }
  if (!S_ISREG(before.st_mode)) {
    *error = NotRegular(path);
    return std::nullopt;
  }
  // What has the name may change between the look and the open: the open
  // never waits, and what it opened is looked at again.
  OpenFile file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd() < 0) {
    if (errno != ENOENT) *error = Failed("open", path);
    return std::nullopt;
  }
  struct stat opened {};
  if (fstat(file.fd(), &opened) != 0) {
    *error = Failed("fstat", path);
    return std::nullopt;
  }
  if (!S_ISREG(opened.st_mode)) {
    *error = NotRegular(path);
    return std::nullopt;
  }
  std::string text;
  char piece[4096];
  for (;;) {
    ssize_t n = read(file.fd(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Failed("read", path);
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(piece, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      *error = path + " is too long for " + what;
      return std::nullopt;
    }
  }
}
