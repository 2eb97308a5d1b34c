#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "fake_clock.h"

using namespace std::chrono_literals;

namespace {

// Standard output as a pipe nobody reads for a while: the hub's lines must
// not wait for it, and none may be lost or torn but those it says it
// dropped.
TEST(HubLog, AStalledStandardOutputNeverHoldsTheCaller) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  dup2(pipe_fds[1], STDOUT_FILENO);
  close(pipe_fds[1]);

  EventLoop loop;
  HubLogUseLoop(&loop);
  // 2000 lines of 100 bytes with the line feed: 100 kinds of 20 lines each
  // (as many as a kind may write in a minute), told apart by a number.
  auto line = [](int i) {
    std::string text(99, 'x');
    text[0] = char('a' + i / 20 % 26);
    text[1] = char('a' + i / 20 / 26);
    text[2] = char('0' + i % 20 / 10);
    text[3] = char('0' + i % 10);
    return text;
  };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) HubLog(line(i));  // 200 KB into 4 KB
  auto spent = std::chrono::steady_clock::now() - start;

  // Then the reader comes back; the loop writes the rest.
  std::string read_back;
  auto drain = [&] {
    char piece[65536];
    ssize_t count;
    while ((count = read(pipe_fds[0], piece, sizeof piece)) > 0) {
      read_back.append(piece, static_cast<std::size_t>(count));
    }
  };
  loop.Every(1ms, drain);
  loop.After(500ms, [&] { loop.Stop(); });
  loop.Run();
  HubLog("last line");
  HubLogUseLoop(nullptr);
  drain();
  HubLogFlush(1s);
  drain();

  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_fds[0]);
  EXPECT_LT(spent, 1s);  // it would block for good otherwise
  std::size_t whole = 0;
  std::size_t at = 0;
  while (read_back.compare(at, 100, line(int(whole)) + "\n") == 0) {
    ++whole;
    at += 100;
  }
  EXPECT_GT(whole, 100u);
  EXPECT_LT(whole, 2000u);
  std::string rest = read_back.substr(at);
  std::string note = "lampsrv-hub: " + std::to_string(2000 - whole) +
                     " log lines dropped (standard output was too slow)\n";
  EXPECT_EQ(rest, note + "last line\n");
}

// Standard output into a pipe of 1 MB while it lives, read back as it
// comes.
class CapturedOutput {
 public:
  CapturedOutput() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    read_end_ = pipe_fds[0];
  }
  ~CapturedOutput() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(read_end_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written since the last call.
  std::string Text() {
    std::string read_back;
    char piece[65536];
    ssize_t count;
    while ((count = read(read_end_, piece, sizeof piece)) > 0) {
      read_back.append(piece, static_cast<std::size_t>(count));
    }
    return read_back;
  }

  // The same, line by line.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = Text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
};

// Standard output captured while `log` runs, with what HubLogFlush adds.
std::string Captured(const std::function<void()>& log) {
  CapturedOutput output;
  log();
  HubLogFlush(1s);
  return output.Text();
}

std::size_t LinesIn(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A line repeated ten thousand times (a client closing streams in a loop)
// and lines differing only in a number take twenty lines each and one
// summary; other lines meanwhile go out as they come.
TEST(HubLog, RepeatedLinesAreCountedAndSummedUp) {
  std::string out = Captured([] {
    for (int i = 0; i < 10000; ++i) {
      HubLog("http: the same line");
      HubLog("http: stream " + std::to_string(i) + " closed");
      if (i % 1000 == 0)
        HubLog("another line " + std::string(1, char('a' + i / 1000)));
    }
  });
  EXPECT_EQ(LinesIn(out, "http: the same line\n"), 21u);  // with the summary
  EXPECT_EQ(
      LinesIn(out,
              "lampsrv-hub: 9980 more log lines like this one in the last "
              "minute: http: the same line\n"),
      1u);
  EXPECT_EQ(LinesIn(out, "http: stream 19 closed\n"), 1u);
  EXPECT_EQ(LinesIn(out, "http: stream 20 closed\n"), 0u);
  EXPECT_EQ(
      LinesIn(out,
              "lampsrv-hub: 9980 more log lines like this one in the last "
              "minute: http: stream 9999 closed\n"),
      1u);
  EXPECT_EQ(LinesIn(out, "another line "), 10u);
  EXPECT_LT(out.size(), 8000u);
}

// A text of letters only, different for each `i` (numbers would make lines
// of one kind by themselves).
std::string Letters(int i) {
  std::string text;
  for (int k = 0; k < 3; ++k, i /= 26) text += char('a' + i % 26);
  return text;
}

// The log on a clock of the test's own, each case from a fresh minute.
class HubLogOnAClock : public testing::Test {
 protected:
  void SetUp() override { HubLogUseClock(&clock); }
  void TearDown() override { HubLogUseClock(nullptr); }
  FakeClock clock;
};

// One client sends as fast as it can, something new each time: it gets a
// few lines into the log, never the hub's own, and the minute's end says
// how many of which kinds it held back.
TEST_F(HubLogOnAClock, WhatClientsSendNeverKeepsTheHubsOwnLinesOut) {
  struct Flood {
    const char* what;
    int lines;
    std::function<void(int)> send;  // the i-th line the client causes
    std::string first;              // as it is written
    std::size_t written;            // lines it gets out in a minute
    bool room_left;                 // for a command's failure after it
    std::string summary;
  };
  auto dropped = [](int i) {
    HubLogClient("mqtt: dropped {} on {}: {}",
                 {"\"junk " + Letters(i) + "\"", "lampsrv/lampsrv/a1/set",
                  "not valid JSON"});
  };
  const std::vector<Flood> floods = {
      {"300 junk payloads, each new", 300, dropped,
       "mqtt: dropped \"junk aaa\" on lampsrv/lampsrv/a1/set: not valid JSON",
       10, true,
       "lampsrv-hub: held back 290 log lines that clients caused in the last "
       "minute: 290 like \"mqtt: dropped {} on {}: {}\""},
      {"three kinds in turn", 3000,
       [&](int i) {
         std::string unit = "A" + std::to_string(1 + i % 16);
         if (i % 3 == 0) dropped(i);
         if (i % 3 == 1)
           HubLogClient("mqtt: ignored the retained command {} on {}",
                        {Letters(i), "lampsrv/lampsrv/" + unit + "/set"});
         if (i % 3 == 2)
           HubLogClient("mqtt: {}: {}", {unit, "the queue is full"});
       },
       "mqtt: dropped \"junk aaa\" on lampsrv/lampsrv/a1/set: not valid JSON",
       30, false,
       "lampsrv-hub: held back 2971 log lines that clients caused in the last "
       "minute: 991 like \"mqtt: {}: {}\", 990 like \"mqtt: dropped {} on {}: "
       "{}\", 990 like \"mqtt: ignored the retained command {} on {}\""},
      {"a wrong token from 2000 IPv6 addresses", 2000,
       [](int i) {
         HubLogClient("http: a wrong or missing token from {}",
                      {"fd00::" + Letters(i)});
       },
       "http: a wrong or missing token from fd00::aaa", 10, true,
       "lampsrv-hub: held back 1990 log lines that clients caused in the last "
       "minute: 1990 like \"http: a wrong or missing token from {}\""},
      {"libmicrohttpd's lines, of five formats", 2000,
       [](int i) {
         std::string format = "bad request " + Letters(i % 5) + ": %s\n";
         HubLogClientLine(format, "http: bad request " + Letters(i % 5) +
                                      ": header " + Letters(i));
       },
       "http: bad request aaa: header aaa", 30, false,
       "lampsrv-hub: held back 1971 log lines that clients caused in the last "
       "minute: 394 like \"bad request aaa: %s\", 394 like \"bad request "
       "baa: %s\", 394 like \"bad request caa: %s\", 394 like \"bad "
       "request daa: %s\", 394 like \"bad request eaa: %s\", 1 like "
       "\"mqtt: {}: {}\""},
      {"lines of 300 kinds", 300,
       [](int i) { HubLogClientLine("kind " + Letters(i), "line"); }, "line",
       30, false,
       "lampsrv-hub: held back 271 log lines that clients caused in the last "
       "minute: 269 of other kinds, 1 like \"kind eba\", 1 like \"kind "
       "fba\""},
  };
  // The hub's own lines meanwhile, of 200 kinds, one line each: every one
  // goes out, whatever the clients sent.
  std::vector<std::string> own = {
      "lampsrv at 127.0.0.1:7 is not answering (connection refused); trying "
      "again every 5 s",
      "mqtt: Home Assistant's entities are unavailable: lampsrv at "
      "127.0.0.1:7 is not answering (connection refused)",
      "state: cannot save /var/lib/lampsrv-hub/state.json: No space left on "
      "device",
      "mqtt: lost the connection to broker:1883 (the connection was lost); "
      "reconnecting",
  };
  for (int i = 0; own.size() < 200; ++i) {
    own.push_back("lampsrv's listing: unit " + Letters(i) + " changed");
  }
  const std::string failed =
      "mqtt: A1: lampsrv at 127.0.0.1:7 is not answering (connection "
      "refused)";
  auto fail_a_command = [] {
    HubLogClient("mqtt: {}: {}", {"A1",
                                  "lampsrv at 127.0.0.1:7 is not answering "
                                  "(connection refused)"});
  };

  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    HubLogUseClock(&clock);
    std::vector<std::string> flooded, after, at_minute_end, next_minute;
    {
      CapturedOutput output;
      for (int i = 0; i < flood.lines; ++i) flood.send(i);
      flooded = output.Lines();
      clock.Advance(30s);
      for (const std::string& line : own) HubLog(line);
      fail_a_command();
      after = output.Lines();
      // The minute ends: the summary, with no further line to bring it.
      clock.Advance(30s);
      at_minute_end = output.Lines();
      // A new minute, a new budget.
      flood.send(0);
      next_minute = output.Lines();
    }
    EXPECT_EQ(flooded.size(), flood.written);
    ASSERT_FALSE(flooded.empty());
    EXPECT_EQ(flooded.front(), flood.first);
    std::vector<std::string> expected = own;
    if (flood.room_left) expected.push_back(failed);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(at_minute_end, std::vector<std::string>{flood.summary});
    EXPECT_EQ(next_minute, std::vector<std::string>{flood.first});
  }
}

// When the process ends within the minute, what clients caused is summed
// up all the same.
TEST_F(HubLogOnAClock, WhatClientsCausedIsSummedUpAtTheEnd) {
  std::string out = Captured([] {
    for (int i = 0; i < 25; ++i) {
      HubLogClient("mqtt: dropped {} on {}: {}",
                   {Letters(i), "lampsrv/lampsrv/a1/set", "not valid JSON"});
    }
  });
  EXPECT_EQ(LinesIn(out, " on lampsrv/lampsrv/a1/set: not valid JSON\n"), 10u);
  EXPECT_EQ(LinesIn(out,
                    "lampsrv-hub: held back 15 log lines that clients "
                    "caused in the last minute: 15 like \"mqtt: dropped "
                    "{} on {}: {}\"\n"),
            1u);
}

}  // namespace
