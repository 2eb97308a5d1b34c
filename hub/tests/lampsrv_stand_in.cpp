// lampsrv-stand-in: the tests' FakeLampsrv as a process, for the Python
// tests of the hub. It serves lampsrv's protocol on 127.0.0.1 as lampsrv
// does (one connection at a time) and is steered by lines on its standard
// input, each answered "ok" on its standard output once in force:
//
//   delay SECONDS      each answer but STATUS's waits this long
//   drop 0|1           every request closed unanswered
//   silent 0|1         commands taken and never answered
//   status HEX         STATUS's answer (bytes in hexadecimal); at first
//                      "OK last frame sent; started ..." with this
//                      process's start, as lampsrv names its own
//   listing HEX        LOAD's answer
//   pause / resume     refuse connections / listen again, on the same port
//   sync               nothing: "ok" once every request before it is told
//
// It tells "port N" once listening, then each request as it arrives, before
// it is answered: "status" for a STATUS it answers, "request HEX" for any
// other (a dropped STATUS too). It ends when its standard input closes.
//
//   lampsrv-stand-in [PORT]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/event_loop.h"
#include "fake_lampsrv.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// "2026-05-01 12:00:00 UTC, pid 4711", as lampsrv's STATUS names it.
std::string StartOfThisProcess() {
  std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  return std::string(when) + ", pid " + std::to_string(getpid());
}

void Tell(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One steering line; false for one it does not know.
bool Obey(const std::string& line, FakeLampsrv& lampsrv) {
  std::size_t space = line.find(' ');
  std::string word = line.substr(0, space);
  std::string value = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "delay") {
    lampsrv.delay = std::chrono::milliseconds(
        static_cast<long>(std::strtod(value.c_str(), nullptr) * 1000 + 0.5));
  } else if (word == "drop") {
    lampsrv.drop = value == "1";
  } else if (word == "silent") {
    lampsrv.silent = value == "1";
  } else if (word == "status") {
    lampsrv.status = Unhex(value);
  } else if (word == "listing") {
    lampsrv.listing = Unhex(value);
  } else if (word == "pause") {
    lampsrv.Refuse();
  } else if (word == "resume") {
    lampsrv.Listen();
  } else if (word != "sync") {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a test that ends first closes our output
  EventLoop loop;
  FakeLampsrv lampsrv(loop, argc > 1 ? std::atoi(argv[1]) : 0);
  lampsrv.one_at_a_time = true;
  // As lampsrv names its start: this process's, so that the next is
  // another.
  lampsrv.started = StartOfThisProcess();
  lampsrv.status = "OK last frame sent; started " + lampsrv.started + "\n";
  lampsrv.heard = [&lampsrv](const std::string& request) {
    Tell(request == "STATUS" && !lampsrv.drop ? "status"
                                              : "request " + Hex(request));
  };
  std::string pending;
  loop.Watch(STDIN_FILENO, EventLoop::kReadable, [&](unsigned) {
    char piece[4096];
    ssize_t count = read(STDIN_FILENO, piece, sizeof piece);
    if (count <= 0) {
      loop.Stop();
      return;
    }
    pending.append(piece, static_cast<std::size_t>(count));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      Tell(Obey(line, lampsrv) ? "ok" : "unknown " + line);
    }
  });
  Tell("port " + std::to_string(lampsrv.port()));
  loop.Run();
  loop.Unwatch(STDIN_FILENO);
  return 0;
}
