#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/subscription.h"
#include "core/hub.h"
#include "core/save_writes.h"
#include "fake_clock.h"
#include "fake_lampsrv.h"

// A hub on a fake clock: the stand-in's rules as its link, and its files in
// a temporary directory of the test's own, written in-line on the same
// clock. Nothing waits for real time, so the times are short.
class HubOnAClock : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    char pattern[] = "/tmp/hub-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_.state_file = dir_ + "/state.json";
    settings_.answer_time = 300ms;
    settings_.frame_time = 100ms;
    settings_.reply_limit = 800ms;
    settings_.retry_period = 100ms;
    settings_.confirm_delay = 100ms;
  }
  void TearDown() override {
    watching_.clear();
    StopHub();
    std::filesystem::remove_all(dir_);
  }

  // A hub on the clock, with a link of its own to the stand-in.
  std::unique_ptr<Hub> MakeHub(std::unique_ptr<FakeLampsrvChannel>& link) {
    link = std::make_unique<FakeLampsrvChannel>(lampsrv_, clock_);
    return std::make_unique<Hub>(
        clock_, *link, std::make_unique<InlineWrites>(clock_), settings_);
  }
  // The hub goes, and its link with it.
  void StopHub() {
    hub_.reset();
    link_.reset();
  }
  void Watch(Subscription subscription) {
    watching_.push_back(std::move(subscription));
  }

  FakeClock clock_;
  FakeLampsrv lampsrv_;  // its rules, served as the hub's link
  std::unique_ptr<FakeLampsrvChannel> link_;
  HubSettings settings_;
  std::string dir_;
  std::unique_ptr<Hub> hub_;
  std::vector<Subscription> watching_;
};
