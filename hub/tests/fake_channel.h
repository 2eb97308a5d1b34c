#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "lampsrv_channel.h"

// lampsrv as the hub's core sees it through its channel, on a fake clock:
// each request is answered as the next scripted answer for it says, or by
// default as lampsrv would (the listing for LOAD, "OK" for STATUS, the echo
// for the rest). Replies come from the clock, never inside Send().
class FakeChannel : public LampsrvChannel {
 public:
  struct Answer {
    enum class Kind {
      kEcho,     // the request back
      kText,     // `text`
      kRefused,  // no connection: nothing went out
      kClosed,   // taken, and closed without a reply
      kReset,    // sent, then the connection failed
      kSilent,   // sent, and never answered
    };
    // NOLINTNEXTLINE(google-explicit-constructor): {Kind::kClosed} reads best
    Answer(Kind kind = Kind::kEcho,
           std::chrono::milliseconds delay = std::chrono::milliseconds(1),
           std::string text = "")
        : kind(kind), delay(delay), text(std::move(text)) {}
    Kind kind;
    std::chrono::milliseconds delay;
    std::string text;
  };

  explicit FakeChannel(FakeClock& clock) : clock_(clock) {}

  // The next `request` gets `answer`; unscripted ones the default.
  void Script(std::string request, Answer answer) {
    script_.push_back({std::move(request), std::move(answer)});
  }
  std::string listing;
  std::string status = "OK last frame sent\n";
  std::vector<std::string> requests;

  void Send(const std::string& request, Timing timing,
            std::function<void(const Reply&)> done,
            std::function<void()> late) override {
    busy_ = true;
    requests.push_back(request);
    Answer answer = Next(request);
    Reply reply;
    reply.request_sent = answer.kind != Answer::Kind::kRefused;
    std::chrono::milliseconds when = answer.delay;
    switch (answer.kind) {
      case Answer::Kind::kEcho:
        reply.ok = true;
        reply.text = request;
        break;
      case Answer::Kind::kText:
        reply.ok = true;
        reply.text = answer.text;
        break;
      case Answer::Kind::kRefused:
        reply.error = "connect to " + address() + ": Connection refused";
        break;
      case Answer::Kind::kClosed:
        reply.ok = true;
        break;
      case Answer::Kind::kReset:
        reply.error =
            "receive from " + address() + ": Connection reset by peer";
        break;
      case Answer::Kind::kSilent:
        when = timing.longest;
        reply.timed_out = true;
        reply.error = "no answer from " + address() + " within the limit";
        break;
    }
    if (reply.request_sent && when >= timing.normal && late) {
      clock_.After(timing.normal, late);
    }
    clock_.After(when, [this, reply, done] {
      busy_ = false;
      done(reply);
    });
  }
  bool busy() const override { return busy_; }
  std::string address() const override { return "lampsrv.test:8080"; }

 private:
  Answer Next(const std::string& request) {
    for (auto entry = script_.begin(); entry != script_.end(); ++entry) {
      if (entry->first != request) continue;
      Answer answer = entry->second;
      script_.erase(entry);
      return answer;
    }
    if (request == "LOAD")
      return Answer(Answer::Kind::kText, std::chrono::milliseconds(1), listing);
    if (request == "STATUS")
      return Answer(Answer::Kind::kText, std::chrono::milliseconds(1), status);
    return {};
  }

  FakeClock& clock_;
  std::deque<std::pair<std::string, Answer>> script_;
  bool busy_ = false;
};
