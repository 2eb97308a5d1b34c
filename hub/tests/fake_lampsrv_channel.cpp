// The stand-in as the hub's link to lampsrv on a clock: what the socket
// link would report of each request, at the time it would.

#include <algorithm>
#include <cstdio>

#include "fake_lampsrv.h"

namespace {

constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();

}  // namespace

FakeLampsrvChannel::FakeLampsrvChannel(FakeLampsrv& lampsrv, Timers& clock,
                                       std::string address)
    : lampsrv_(lampsrv), clock_(clock), address_(std::move(address)) {}

FakeLampsrvChannel::~FakeLampsrvChannel() {
  for (Timers::TimerId timer : timers_) clock_.Cancel(timer);
  for (; taken_ > 0; --taken_) lampsrv_.Closed();
}

void FakeLampsrvChannel::Send(const std::string& request, Timing timing,
                              std::function<void(const Reply&)> done,
                              std::function<void()> late) {
  ++open_;
  bool taken = !lampsrv_.refusing();
  if (taken) {
    ++taken_;
    lampsrv_.Opened();
  }
  Reply reply;
  std::chrono::milliseconds when = Answered(request, &reply);
  if (reply.request_sent && when >= timing.longest) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f", timing.longest.count() / 1000.0);
    reply = Reply();
    reply.request_sent = true;
    reply.timed_out = true;
    reply.error = "no answer from " + address_ + " within " + limit + " s";
    when = timing.longest;
  }
  if (reply.request_sent && when >= timing.normal && late) {
    timers_.push_back(clock_.After(timing.normal, std::move(late)));
  }
  timers_.push_back(
      clock_.After(when, [this, reply, taken, done = std::move(done)] {
        --open_;
        if (taken) {
          --taken_;
          lampsrv_.Closed();
        }
        done(reply);
      }));
}

// How the rules answer `request`, as the socket link would read it, and
// when: kNever for a reply that never comes.
std::chrono::milliseconds FakeLampsrvChannel::Answered(
    const std::string& request, Reply* reply) {
  using Kind = FakeLampsrv::Answer::Kind;
  const std::chrono::milliseconds soonest(1);
  const std::string refused = "connect to " + address_ + ": Connection refused";
  if (lampsrv_.refusing()) {
    reply->error = refused;
    return soonest;
  }
  FakeLampsrv::Verdict verdict = lampsrv_.Take(request);
  reply->request_sent = verdict.kind != Kind::kRefuse;
  switch (verdict.kind) {
    case Kind::kEcho:
    case Kind::kText:
      reply->ok = true;
      reply->text = verdict.text;
      break;
    case Kind::kDrop:
      reply->ok = true;  // read to the close: an empty reply
      break;
    case Kind::kReset:
      reply->error = "receive from " + address_ + ": Connection reset by peer";
      break;
    case Kind::kRefuse:
      reply->error = refused;
      break;
    case Kind::kHang:
      return kNever;
  }
  return std::max(verdict.delay, soonest);
}
