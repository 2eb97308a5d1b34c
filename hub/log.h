#pragma once

#include <chrono>
#include <string>

class EventLoop;

// The hub's log: one plain line on standard output per call, so the journal
// gets it at once. No secret is ever passed here.
//
// A line goes out whole, and never blocks: what standard output does not
// take at once (a journal that stalls, a slow pipe) waits in a bounded
// buffer, written whenever standard output is writable again while a loop
// is attached. Lines beyond the buffer are dropped and counted, and a line
// then says how many. Called from the loop's thread only.
//
// No kind of line can flood the log: lines that differ only in their
// numbers are one kind, and past 20 of a kind in a minute the rest are
// counted, then summed up in one line ("N more log lines like this one in
// the last minute: <the last of them>") when the minute ends (or at
// HubLogFlush).
void HubLog(const std::string& line);

// Lets the buffer drain from `loop` (nullptr: no more; detach before the
// loop goes).
void HubLogUseLoop(EventLoop* loop);

// Writes what waits, for at most `limit` (when the process ends).
void HubLogFlush(std::chrono::milliseconds limit = std::chrono::seconds(2));
