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

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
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

bool SaveStoredListing(const std::string& path, const std::string& text,
                       std::string* error) {
  std::string temporary = path + ".tmp";
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Failed("open", temporary);
    return false;
  }
  // The data reaches the disk before the rename, and the rename before the
  // hub relies on it.
  auto fail_and_remove = [&](const std::string& call, int open_fd) {
    *error = Failed(call, temporary);
    if (open_fd >= 0) close(open_fd);
    unlink(temporary.c_str());
    return false;
  };
  if (!WriteAll(fd, text)) return fail_and_remove("write", fd);
  if (fsync(fd) != 0) return fail_and_remove("fsync", fd);
  if (close(fd) != 0) return fail_and_remove("close", -1);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = Failed("rename " + temporary + " to", path);
    unlink(temporary.c_str());
    return false;
  }
  std::string directory = DirectoryOf(path);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *error = Failed("open", directory);
    return false;
  }
  bool synced = fsync(dir) == 0;
  if (!synced) *error = Failed("fsync", directory);
  close(dir);
  return synced;
}

std::string StoredListingPath(const std::string& state_file) {
  std::size_t slash = state_file.rfind('/');
  if (slash == std::string::npos) return "listing.txt";
  return state_file.substr(0, slash + 1) + "listing.txt";
}
