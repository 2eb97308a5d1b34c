// The stand-in every other test leans on: served as lampsrv serves (one
// connection at a time), and its settings as the process tests use them.

#include "fake_lampsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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
  EXPECT_EQ(status.Reply(), "OK no frame sent yet\n");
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
  EXPECT_EQ(status.Reply(), "OK last frame sent\n");
  EXPECT_EQ(heard, 2);

  FakeLampsrvThread dropping([](FakeLampsrv& fake) { fake.drop = true; });
  for (const char* request : {"STATUS", "LOAD", "B2OFF"}) {
    Client client(dropping.port(), request);
    EXPECT_EQ(client.Reply(), "(closed)") << request;
  }
}

}  // namespace
