// The stand-in every other test leans on: served as lampsrv serves (one
// connection at a time), its settings as the process tests use them, and
// its two faces alike: what the hub's tests read from it on a fake clock is
// what the socket link reads from it over loopback.

#include "fake_lampsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/lampsrv_link.h"
#include "fake_clock.h"

using namespace std::chrono_literals;

namespace {

// A blocking client of the stand-in that gives up reading after `patience`.
class Client {
 public:
  Client(int port, const std::string& request,
         std::chrono::milliseconds patience = 5000ms)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    timeval limit{static_cast<time_t>(patience.count() / 1000),
                  static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address),
                         sizeof address) == 0 &&
                 send(fd_, (request + "\n").data(), request.size() + 1,
                      MSG_NOSIGNAL) == static_cast<ssize_t>(request.size() + 1);
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  // Reads until the stand-in closes: the reply, "(closed)" for none, or
  // "(no answer)" when nothing came within the patience.
  std::string Reply() {
    std::string reply;
    char piece[4096];
    for (;;) {
      ssize_t count = recv(fd_, piece, sizeof piece, 0);
      if (count < 0) return "(no answer)";
      if (count == 0) return reply.empty() ? "(closed)" : reply;
      reply.append(piece, static_cast<size_t>(count));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeLampsrv, OneAtATimeHoldsTheNextConnectionUntilThisOneIsAnswered) {
  FakeLampsrvThread lampsrv([](FakeLampsrv& fake) {
    fake.one_at_a_time = true;
    fake.delay = 600ms;
    fake.status = "OK last frame sent\n";
  });
  Client command(lampsrv.port(), "A1ON");
  ASSERT_TRUE(command.connected());
  std::this_thread::sleep_for(100ms);  // taken first
  Client status(lampsrv.port(), "STATUS", 200ms);
  ASSERT_TRUE(status.connected());  // waits in the backlog
  EXPECT_EQ(status.Reply(), "(no answer)");
  EXPECT_EQ(command.Reply(), "A1ON");
  Client status_after(lampsrv.port(), "STATUS");
  EXPECT_EQ(status_after.Reply(), "OK last frame sent\n");
}

TEST(FakeLampsrv, ACommandTakenSilentlyDoesNotHoldTheRestUp) {
  FakeLampsrvThread lampsrv([](FakeLampsrv& fake) {
    fake.one_at_a_time = true;
    fake.silent = true;
    fake.listing = "--PAGE--\nHall\nA1\nLamp\n";
  });
  Client command(lampsrv.port(), "A1ON", 300ms);
  EXPECT_EQ(command.Reply(), "(no answer)");  // and its socket stays open
  Client load(lampsrv.port(), "LOAD");
  EXPECT_EQ(load.Reply(), "--PAGE--\nHall\nA1\nLamp\n");
  Client status(lampsrv.port(), "STATUS");
  EXPECT_EQ(status.Reply(),
            "OK no frame sent yet; started 2026-05-01 12:00:00 UTC, pid "
            "4711\n");
}

TEST(FakeLampsrv, DelayHoldsEveryAnswerButStatusAndDropClosesEvenStatus) {
  std::atomic<int> heard{0};
  FakeLampsrvThread lampsrv([&heard](FakeLampsrv& fake) {
    fake.delay = 30s;
    fake.heard = [&heard](const std::string&) { ++heard; };
  });
  Client command(lampsrv.port(), "A1ON", 300ms);
  EXPECT_EQ(command.Reply(), "(no answer)");
  Client status(lampsrv.port(), "STATUS");
  EXPECT_EQ(status.Reply(),
            "OK last frame sent; started 2026-05-01 12:00:00 UTC, pid 4711\n");
  EXPECT_EQ(heard, 2);

  FakeLampsrvThread dropping([](FakeLampsrv& fake) { fake.drop = true; });
  for (const char* request : {"STATUS", "LOAD", "B2OFF"}) {
    Client client(dropping.port(), request);
    EXPECT_EQ(client.Reply(), "(closed)") << request;
  }
}

struct FaceCase {
  const char* name;
  std::function<void(FakeLampsrv&)> setup;
  std::string request;
  LampsrvChannel::Timing timing;
};

void PrintTo(const FaceCase& c, std::ostream* out) { *out << c.name; }

class FacesTest : public ::testing::TestWithParam<FaceCase> {};

struct Heard {
  LampsrvChannel::Reply reply;
  bool late = false;
  std::vector<std::string> requests;
};

// Sends the case's request on `link`: `heard` takes the reply and the late
// call, `done` says the reply came, and `then` runs after it.
void SendCase(
    LampsrvChannel& link, const FaceCase& c, Heard* heard, bool* done,
    std::function<void()> then = [] {}) {
  link.Send(
      c.request, c.timing,
      [heard, done, then](const LampsrvChannel::Reply& reply) {
        heard->reply = reply;
        *done = true;
        then();
      },
      [heard] { heard->late = true; });
}

// The socket link against the stand-in over loopback, in one event loop.
Heard OverLoopback(const FaceCase& c, std::string* address) {
  EventLoop loop;
  FakeLampsrv lampsrv(loop);
  c.setup(lampsrv);
  LampsrvLink link(loop, "127.0.0.1", lampsrv.port());
  *address = link.address();
  Heard heard;
  bool done = false;
  SendCase(link, c, &heard, &done, [&] { loop.Stop(); });
  EventLoop::TimerId limit = loop.After(5s, [&] { loop.Stop(); });
  loop.Run();
  loop.Cancel(limit);
  EXPECT_TRUE(done) << "no reply over loopback";
  heard.requests = lampsrv.requests;
  return heard;
}

Heard OnAFakeClock(const FaceCase& c, const std::string& address) {
  FakeClock clock;
  FakeLampsrv lampsrv;
  c.setup(lampsrv);
  FakeLampsrvChannel link(lampsrv, clock, address);
  Heard heard;
  bool done = false;
  SendCase(link, c, &heard, &done);
  EXPECT_TRUE(link.busy());
  EXPECT_FALSE(done) << "answered inside Send()";
  clock.Advance(5s);
  EXPECT_TRUE(done) << "no reply on the clock";
  EXPECT_FALSE(link.busy());
  heard.requests = lampsrv.requests;
  return heard;
}

TEST_P(FacesTest, TheChannelReportsWhatTheSocketLinkReads) {
  const FaceCase& c = GetParam();
  std::string address;
  Heard socket = OverLoopback(c, &address);
  Heard channel = OnAFakeClock(c, address);
  EXPECT_EQ(channel.reply.ok, socket.reply.ok);
  EXPECT_EQ(channel.reply.text, socket.reply.text);
  EXPECT_EQ(channel.reply.error, socket.reply.error);
  EXPECT_EQ(channel.reply.request_sent, socket.reply.request_sent);
  EXPECT_EQ(channel.reply.timed_out, socket.reply.timed_out);
  EXPECT_EQ(channel.late, socket.late);
  EXPECT_EQ(channel.requests, socket.requests);
}

const LampsrvChannel::Timing kQuick{1000ms, 2000ms};

INSTANTIATE_TEST_SUITE_P(
    Faces, FacesTest,
    ::testing::Values(
        FaceCase{"Echo", [](FakeLampsrv&) {}, "A1ON", kQuick},
        FaceCase{"Listing",
                 [](FakeLampsrv& lampsrv) {
                   lampsrv.listing = "--PAGE--\nHall\nA1\nLamp\n";
                 },
                 "LOAD", kQuick},
        FaceCase{"StatusWithNoFrameYet", [](FakeLampsrv&) {}, "STATUS", kQuick},
        FaceCase{"StatusNamingNoStart",
                 [](FakeLampsrv& lampsrv) { lampsrv.started = ""; }, "STATUS",
                 kQuick},
        FaceCase{"FailingPort",
                 [](FakeLampsrv& lampsrv) {
                   lampsrv.status = "FAIL lampsrv: cannot open /dev/ttyS0\n";
                 },
                 "STATUS", kQuick},
        FaceCase{"OlderLampsrvEchoesStatus",
                 [](FakeLampsrv& lampsrv) { lampsrv.knows_status = false; },
                 "STATUS", kQuick},
        FaceCase{"Text",
                 [](FakeLampsrv& lampsrv) {
                   lampsrv.answer = [](const std::string&) {
                     return FakeLampsrv::Answer(
                         FakeLampsrv::Answer::Kind::kText, 0ms, "HELLO");
                   };
                 },
                 "B2OFF", kQuick},
        FaceCase{"Dropped", [](FakeLampsrv& lampsrv) { lampsrv.drop = true; },
                 "STATUS", kQuick},
        FaceCase{"Reset",
                 [](FakeLampsrv& lampsrv) {
                   lampsrv.Script("A1ON", {FakeLampsrv::Answer::Kind::kReset});
                 },
                 "A1ON", kQuick},
        FaceCase{"LateThenAnswered",
                 [](FakeLampsrv& lampsrv) { lampsrv.delay = 80ms; },
                 "A1ON",
                 {40ms, 1000ms}},
        FaceCase{"NeverAnswered",
                 [](FakeLampsrv& lampsrv) { lampsrv.silent = true; },
                 "A1ON",
                 {40ms, 120ms}},
        FaceCase{"Refused", [](FakeLampsrv& lampsrv) { lampsrv.Refuse(); },
                 "A1ON", kQuick}),
    [](const auto& info) { return std::string(info.param.name); });

// A script answers its request once, ahead of the test's function.
TEST(FakeLampsrv, AScriptAnswersItsRequestOnceAheadOfTheAnswerFunction) {
  FakeClock clock;
  FakeLampsrv lampsrv;
  lampsrv.answer = [](const std::string& request) {
    return FakeLampsrv::Answer(FakeLampsrv::Answer::Kind::kText, 0ms,
                               "told " + request);
  };
  lampsrv.Script("A1ON", {FakeLampsrv::Answer::Kind::kEcho, 300ms});
  FakeLampsrvChannel link(lampsrv, clock);
  std::vector<std::string> replies;
  auto send = [&] {
    link.Send("A1ON", kQuick, [&](const LampsrvChannel::Reply& reply) {
      replies.push_back(reply.text);
    });
  };
  send();
  clock.Advance(299ms);
  EXPECT_TRUE(replies.empty());
  clock.Advance(1ms);
  send();
  clock.Advance(1ms);
  EXPECT_EQ(replies, (std::vector<std::string>{"A1ON", "told A1ON"}));
}

}  // namespace
