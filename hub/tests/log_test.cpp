#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  const std::string line(99, 'x');  // 100 bytes with its line feed
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) HubLog(line);  // 200 KB into 4 KB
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
  while (read_back.compare(at, line.size() + 1, line + "\n") == 0) {
    ++whole;
    at += line.size() + 1;
  }
  EXPECT_GT(whole, 100u);
  EXPECT_LT(whole, 2000u);
  std::string rest = read_back.substr(at);
  std::string note = "lampsrv-hub: " + std::to_string(2000 - whole) +
                     " log lines dropped (standard output was too slow)\n";
  EXPECT_EQ(rest, note + "last line\n");
}

}  // namespace
