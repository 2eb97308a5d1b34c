#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// strerror_r in whichever form the C library has (GNU's gives the text,
// XSI's an int and fills the buffer); strerror itself may share a buffer
// between threads.
[[maybe_unused]] const char* ChosenText(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ChosenText(int, const char* buffer) {
  return buffer;
}

std::string ErrnoText(int number) {
  char buffer[128] = "";
  return ChosenText(strerror_r(number, buffer, sizeof buffer), buffer);
}

std::string Failed(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + ErrnoText(errno);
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

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& bytes,
                         std::string* error, int* error_number) {
  // Each failure is told right after its call, while errno is its own.
  auto fail = [error, error_number](std::string message) {
    if (error_number) *error_number = errno;
    if (error) *error = std::move(message);
    return false;
  };
  // The fsyncs order the data before the rename on disk, and the rename
  // itself before success is reported.
  std::string temporary = path + ".tmp";
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Failed("open", temporary));
  // A temporary file not renamed is of no use to anyone: it goes.
  auto fail_and_remove = [&](const std::string& call, int open_fd) {
    int saved = errno;
    std::string message = Failed(call, temporary);
    if (open_fd >= 0) close(open_fd);
    unlink(temporary.c_str());
    errno = saved;
    return fail(message);
  };
  if (!WriteAll(fd, bytes)) return fail_and_remove("write", fd);
  if (fsync(fd) != 0) return fail_and_remove("fsync", fd);
  if (close(fd) != 0) return fail_and_remove("close", -1);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    std::string message = Failed("rename " + temporary + " to", path);
    unlink(temporary.c_str());
    errno = saved;
    return fail(message);
  }
  std::string directory = DirectoryOf(path);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Failed("open", directory));
  bool synced = fsync(dir) == 0;
  std::string message = synced ? "" : Failed("fsync", directory);
  int saved = errno;
  close(dir);
  errno = saved;
  if (!synced) return fail(message);
  return true;
}
