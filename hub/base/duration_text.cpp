#include "base/duration_text.h"

#include <cstdio>

std::string SecondsText(std::chrono::milliseconds duration) {
  char text[32];
  snprintf(text, sizeof text, "%g", duration.count() / 1000.0);
  return text;
}
