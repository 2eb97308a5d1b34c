#pragma once

#include <cstddef>

// The server's console log. Lines are gathered in a fixed buffer and written
// to standard output, whole lines at a time, whenever the server is about to
// wait or to transmit: before a frame goes out (1.2 s on the air), before a
// wait for a client's request, and when the listener has had no new client
// for a moment. A pipe or the journal gets them promptly, and a run of quick
// requests costs one write, not one per line or per request.

// Big enough for the whole log of a LOAD request with the largest listing.
const int kLogBufferSize = 16384;

// Appends text as it stands: bytes up to the NUL, or `size` bytes. A text
// longer than the buffer is written straight after what is gathered.
void LogText(const char* text);
void LogBytes(const char* bytes, size_t size);

// Appends a formatted line or piece of one (printf's format), of at most 255
// characters; texts of any length go through LogText.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends a line that the log left open (as "ABRIGHT" does), so that what comes
// next stands on a line of its own.
void LogStartLine();

// Whether complete lines are gathered, waiting for LogFlush.
bool LogPending();

// Writes the complete lines gathered to standard output; a line still open
// (as "ABRIGHT" before its frames) waits for its end.
void LogFlush();

// A piece of the log that may yet be taken back: LogHold() marks the end of
// what is gathered so far, and LogTakeBack() drops everything logged since,
// as long as none of it has been written, telling whether it did. Writing any
// of it, or the next LogHold(), ends the hold.
void LogHold();
bool LogTakeBack();
