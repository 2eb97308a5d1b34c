#include "mqtt/topic_keeper.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace {

// Payloads kept while they are on their way back: a broker that never
// sends the hub its own messages (no right to read them) must not make the
// list grow.
constexpr std::size_t kMostOnTheWay = 8;

}  // namespace

TopicKeeper::TopicKeeper(Timers& timers, std::string who, PutBack put_back)
    : timers_(timers), who_(std::move(who)), put_back_(std::move(put_back)) {}

TopicKeeper::~TopicKeeper() {
  for (auto& [topic, kept] : kept_) timers_.Cancel(kept.check);
}

// The broker takes the hub's message after every message it has already
// sent the hub: until another comes, the topic holds the hub's.
void TopicKeeper::Sent(const std::string& topic, const std::string& payload,
                       int qos) {
  Kept& kept = kept_[topic];
  kept.published = Published{payload, qos};
  kept.on_the_way.push_back(payload);
  if (kept.on_the_way.size() > kMostOnTheWay) kept.on_the_way.pop_front();
  kept.differs = false;
}

void TopicKeeper::Received(const std::string& topic, std::string_view payload) {
  auto found = kept_.find(topic);
  if (found == kept_.end() || !found->second.published) return;
  Kept& kept = found->second;
  auto own = std::find(kept.on_the_way.begin(), kept.on_the_way.end(), payload);
  if (own != kept.on_the_way.end()) {
    // The hub's own, back; any before it are not coming.
    kept.on_the_way.erase(kept.on_the_way.begin(), own + 1);
    kept.differs = false;
    return;
  }
  kept.differs = payload != kept.published->payload;
  if (kept.differs) Differs(topic, kept);
}

void TopicKeeper::Differs(const std::string& topic, Kept& kept) {
  if (kept.left_alone || kept.check != 0) return;
  auto now = timers_.Now();
  if (kept.last_put_back && now - *kept.last_put_back >= kHeld) {
    kept.in_a_row = 0;
  }
  if (kept.in_a_row >= kMostInARow) {
    kept.left_alone = true;
    HubLog("mqtt: another publisher keeps writing " + topic + " (" + who_ +
           ", perhaps): put back " + std::to_string(kMostInARow) +
           " times in a row, it is now left as it is");
    return;
  }
  auto at = now + kSettle;
  if (kept.last_put_back) at = std::max(at, *kept.last_put_back + kSpacing);
  kept.check = timers_.After(
      std::chrono::duration_cast<std::chrono::milliseconds>(at - now),
      [this, topic] { Check(topic); });
}

void TopicKeeper::Check(const std::string& topic) {
  Kept& kept = kept_[topic];
  kept.check = 0;
  if (!kept.differs || !kept.published) return;
  Published published = *kept.published;  // Sent() comes back in here
  if (!put_back_(topic, published)) return;
  kept.last_put_back = timers_.Now();
  ++kept.in_a_row;
  if (!kept.told) {
    kept.told = true;
    HubLog("mqtt: put back what the hub published on " + topic +
           ": another client wrote something else there");
  }
}

bool TopicKeeper::Keeps(const std::string& topic) const {
  auto found = kept_.find(topic);
  return found != kept_.end() && found->second.published.has_value();
}

void TopicKeeper::NewConnection() {
  for (auto& [topic, kept] : kept_) {
    timers_.Cancel(kept.check);
    kept.check = 0;
    kept.published.reset();
    kept.on_the_way.clear();
    kept.differs = false;
  }
}
