// The socket link against a fake lampsrv on loopback, in one event loop.

#include "core/lampsrv_link.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_lampsrv.h"

using namespace std::chrono_literals;

TEST(LampsrvLink, ReachesLampsrvByNameAndSaysWhyNot) {
  EventLoop loop;
  FakeLampsrv lampsrv(loop);
  LampsrvLink by_name(loop, "localhost", lampsrv.port());
  LampsrvLink refused(loop, "127.0.0.1", lampsrv.port());
  LampsrvLink::Reply named, failed;
  int answered = 0;
  by_name.Send("C3ON", {2s, 2s}, [&](const LampsrvLink::Reply& reply) {
    named = reply;
    lampsrv.Refuse();
    refused.Send("C3OFF", {2s, 2s}, [&](const LampsrvLink::Reply& reply) {
      failed = reply;
      loop.Stop();
    });
    ++answered;
  });
  EXPECT_TRUE(by_name.busy());
  loop.After(5s, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(named.ok) << named.error;
  EXPECT_EQ(named.text, "C3ON");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.request_sent);
  EXPECT_EQ(failed.error,
            "connect to 127.0.0.1:" + std::to_string(lampsrv.port()) +
                ": Connection refused");
  EXPECT_FALSE(refused.busy());
}
