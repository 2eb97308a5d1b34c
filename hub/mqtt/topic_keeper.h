#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loop.h"

// Keeps the hub's own retained topics (discovery configs, states, the
// status) as the hub published them. The hub is subscribed to them, so it
// sees its own messages come back and anyone else's: a message that differs
// from what the hub published there (a stranger's config, an empty payload
// that deletes an entity in Home Assistant, junk on a state) is put back,
// at most once a topic every kSpacing. After kMostInARow put-backs of one
// topic in a row another publisher is at work (a second hub with the same
// node, perhaps): the topic is then left as it is, and that said once.
class TopicKeeper {
 public:
  struct Published {
    std::string payload;
    int qos = 0;
  };
  // Publishes `published` on `topic` again, retained; false when it cannot
  // (no connection).
  using PutBack =
      std::function<bool(const std::string& topic, const Published& published)>;

  // A message that differs is put back this long after it came at the
  // soonest: the hub's own messages still on their way (a retained one
  // from before, which the hub's new one follows) overtake it there.
  static constexpr std::chrono::milliseconds kSettle{1000};
  static constexpr std::chrono::milliseconds kSpacing{10000};
  static constexpr int kMostInARow = 5;
  // A put-back that held this long (nobody wrote the topic since) ends a
  // run of them.
  static constexpr std::chrono::milliseconds kHeld{60000};

  // `who` names the likely other publisher in the log ("a second
  // lampsrv-hub with --node den").
  TopicKeeper(Timers& timers, std::string who, PutBack put_back);
  ~TopicKeeper();
  TopicKeeper(const TopicKeeper&) = delete;
  TopicKeeper& operator=(const TopicKeeper&) = delete;

  // The hub published `payload` on `topic`, retained.
  void Sent(const std::string& topic, const std::string& payload, int qos);
  // A message on `topic`, the hub's own included.
  void Received(const std::string& topic, std::string_view payload);
  // Whether the hub published on `topic` over this connection.
  bool Keeps(const std::string& topic) const;
  // A new connection, on which the hub has published nothing yet. A topic
  // left alone stays so, and a run of put-backs goes on.
  void NewConnection();

 private:
  struct Kept {
    // Over this connection: what the hub published last, and what it
    // published that has not come back yet (oldest first).
    std::optional<Published> published;
    std::deque<std::string> on_the_way;
    bool differs = false;  // the last message seen is not the hub's
    Timers::TimerId check = 0;
    // Over the hub's run.
    std::optional<Timers::Clock::time_point> last_put_back;
    int in_a_row = 0;
    bool left_alone = false;
    bool told = false;
  };

  void Differs(const std::string& topic, Kept& kept);
  void Check(const std::string& topic);

  Timers& timers_;
  std::string who_;
  PutBack put_back_;
  std::map<std::string, Kept> kept_;
};
