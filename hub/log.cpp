#include "log.h"

#include <unistd.h>

void HubLog(const std::string& line) {
  std::string whole = line + "\n";
  const char* rest = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, rest, left);
    if (written <= 0) return;  // nowhere to log to: go on without
    rest += written;
    left -= static_cast<size_t>(written);
  }
}
