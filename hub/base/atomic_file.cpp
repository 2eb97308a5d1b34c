#include "base/atomic_file.h"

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

// The temporary file is the writer's own: whatever has its name (a file
// left by a crash, a link to a file elsewhere, which a write would go
// through) is removed, and a new one made that no link can stand for.
// The descriptor, or -1 with `call` and errno naming what failed: the
// open, or the removal when that is why the name is still taken.
int CreateAfresh(const std::string& temporary, std::string* call) {
  int removal = unlink(temporary.c_str()) == 0 ? 0 : errno;
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  *call = "open";
  if (fd < 0 && errno == EEXIST && removal != 0 && removal != ENOENT) {
    *call = "unlink";
    errno = removal;
  }
  return fd;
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
  std::string call;
  int fd = CreateAfresh(temporary, &call);
  if (fd < 0) return fail(Failed(call, temporary));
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
