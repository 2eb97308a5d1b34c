#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// A subscriber's hold on an observer: while it lives the observer is called;
// destroying it (or reset()) ends that, also when the publisher is gone.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  Subscription(Subscription&& other) noexcept
      : end_(std::exchange(other.end_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (end_) std::exchange(end_, nullptr)();
  }

 private:
  std::function<void()> end_;
};

// The observers of one kind of change. An observer may end its own or
// another's subscription while it is called: one ended is not called again.
template <typename... Args>
class Observers {
 public:
  using Observer = std::function<void(Args...)>;

  Subscription Add(Observer observer) {
    std::uint64_t id = list_->next++;
    list_->observers.emplace(id, std::move(observer));
    std::weak_ptr<List> list = list_;
    return Subscription([list, id] {
      if (std::shared_ptr<List> held = list.lock()) held->observers.erase(id);
    });
  }

  void Notify(Args... args) const {
    // The list may change under the calls: each is looked up afresh.
    std::shared_ptr<List> held = list_;
    std::vector<std::uint64_t> ids;
    for (const auto& entry : held->observers) ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
      auto found = held->observers.find(id);
      if (found == held->observers.end()) continue;
      Observer observer = found->second;  // may unsubscribe itself
      observer(args...);
    }
  }

 private:
  struct List {
    std::uint64_t next = 1;
    std::map<std::uint64_t, Observer> observers;
  };
  std::shared_ptr<List> list_ = std::make_shared<List>();
};
