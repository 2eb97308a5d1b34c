#include "base/subscription.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

TEST(Subscription, AnEndedObserverIsNotCalledAgain) {
  Observers<int> observers;
  std::vector<int> first, second;
  Subscription a = observers.Add([&](int n) { first.push_back(n); });
  std::optional<Subscription> b =
      observers.Add([&](int n) { second.push_back(n); });
  observers.Notify(1);
  b.reset();
  observers.Notify(2);
  Subscription moved = std::move(a);  // the hold moves, it does not end
  observers.Notify(3);
  moved.reset();
  observers.Notify(4);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{1}));
}

TEST(Subscription, AnObserverMayEndItselfOrAnotherWhileCalled) {
  Observers<> observers;
  int calls_a = 0, calls_b = 0;
  Subscription a, b;
  a = observers.Add([&] {
    ++calls_a;
    a.reset();
    b.reset();  // not called in this turn either
  });
  b = observers.Add([&] { ++calls_b; });
  observers.Notify();
  observers.Notify();
  EXPECT_EQ(calls_a, 1);
  EXPECT_EQ(calls_b, 0);
}
