#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

class EventLoop;
class Timers;

// The hub's log: one plain line on standard output per call, so the journal
// gets it at once. No secret is ever passed here.
//
// A line goes out whole, and never blocks: what standard output does not
// take at once (a journal that stalls, a slow pipe) waits in a bounded
// buffer, written whenever standard output is writable again while a loop
// is attached. Lines beyond the buffer are dropped and counted, and a line
// then says how many. Called from the loop's thread only.
//
// No kind of line can flood the log, and no client can keep the hub's own
// lines out of it. Two budgets, each over a minute:
// - The hub's own lines (HubLog: lampsrv, the broker, the disk, the
//   listing, one per change of state): lines that differ only in their
//   numbers are one kind, and past 20 of a kind in a minute the rest are
//   counted, then summed up in one line ("N more log lines like this one in
//   the last minute: <the last of them>") when the minute ends (or at
//   HubLogFlush).
// - Lines that clients caused (HubLogClient: what an MQTT client or an HTTP
//   client sent, and what became of it): the kind is the line's shape as the
//   code writes it, never what a client sent, and at most 10 of a kind and
//   30 in all go out in a minute, however many clients and kinds. The rest
//   are counted by kind and summed up in one line when the minute ends ("held
//   back N log lines that clients caused in the last minute: N like
//   "<shape>", ..."). Clients never spend the hub's own budget.
void HubLog(const std::string& line);

// A line that a client caused: `shape` with each "{}" in turn replaced by
// the next of `parts` (what the client sent, or anything else that varies).
// The shape alone is the line's kind.
void HubLogClient(std::string_view shape,
                  std::initializer_list<std::string_view> parts = {});

// The same for a line made elsewhere (libmicrohttpd's), of the kind that
// `shape` names (its format).
void HubLogClientLine(std::string_view shape, const std::string& line);

// Lets the buffer drain from `loop` (nullptr: no more; detach before the
// loop goes). Its clock is the log's, and its timers end the minutes.
void HubLogUseLoop(EventLoop* loop);

// The log's clock and timers from `timers` instead (a test's fake clock;
// nullptr: the loop's again). What the old clock's minutes held back is
// summed up, and the minutes start afresh.
void HubLogUseClock(Timers* timers);

// Writes what waits, for at most `limit` (when the process ends).
void HubLogFlush(std::chrono::milliseconds limit = std::chrono::seconds(2));
