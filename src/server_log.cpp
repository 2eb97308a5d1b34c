#include "server_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

static char logBuffer[kLogBufferSize];
static size_t logUsed = 0;
static bool lineOpen = false;  // the last byte logged was not a line feed
// LogHold()'s mark: where the piece that may be taken back begins, and
// lineOpen there.
static bool held = false;
static size_t heldFrom = 0;
static bool heldLineOpen = false;

static void Write(const char* bytes, size_t size) {
  if (size == 0) return;
  fwrite(bytes, 1, size, stdout);
  fflush(stdout);
}

// Writes the gathered complete lines, or everything when `all`.
static void WriteGathered(bool all) {
  size_t complete = logUsed;
  if (!all) {
    while (complete > 0 && logBuffer[complete - 1] != '\n') --complete;
  }
  Write(logBuffer, complete);
  memmove(logBuffer, logBuffer + complete, logUsed - complete);
  logUsed -= complete;
  if (complete > heldFrom) {
    held = false;  // some of it went out
  } else {
    heldFrom -= complete;
  }
}

void LogFlush() { WriteGathered(false); }

bool LogPending() { return memchr(logBuffer, '\n', logUsed) != nullptr; }

// Room for `size` more bytes, or as much room as there can be.
static void MakeRoom(size_t size) {
  if (size <= sizeof logBuffer - logUsed) return;
  WriteGathered(false);
  if (size > sizeof logBuffer - logUsed) WriteGathered(true);
}

void LogBytes(const char* bytes, size_t size) {
  if (size == 0) return;
  lineOpen = bytes[size - 1] != '\n';
  MakeRoom(size);
  if (size > sizeof logBuffer) {
    Write(bytes, size);  // behind everything gathered before
    held = false;
    return;
  }
  memcpy(logBuffer + logUsed, bytes, size);
  logUsed += size;
}

void LogText(const char* text) { LogBytes(text, strlen(text)); }

void LogFormat(const char* format, ...) {
  char piece[256];  // a line of the log, not a request's text
  va_list args;
  va_start(args, format);
  int length = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (length < 0) return;
  size_t size = static_cast<size_t>(length);
  LogBytes(piece, size < sizeof piece ? size : sizeof piece - 1);
}

void LogStartLine() {
  if (lineOpen) LogBytes("\n", 1);
}

void LogHold() {
  held = true;
  heldFrom = logUsed;
  heldLineOpen = lineOpen;
}

bool LogTakeBack() {
  if (!held) return false;
  held = false;
  logUsed = heldFrom;
  lineOpen = heldLineOpen;
  return true;
}
