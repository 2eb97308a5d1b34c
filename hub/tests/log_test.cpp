#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "event_loop.h"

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

// Standard output captured in a pipe while `log` runs.
std::string Captured(const std::function<void()>& log) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  dup2(pipe_fds[1], STDOUT_FILENO);
  close(pipe_fds[1]);
  log();
  HubLogFlush(1s);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string read_back;
  char piece[65536];
  ssize_t count;
  while ((count = read(pipe_fds[0], piece, sizeof piece)) > 0) {
    read_back.append(piece, static_cast<std::size_t>(count));
  }
  close(pipe_fds[0]);
  return read_back;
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

}  // namespace
