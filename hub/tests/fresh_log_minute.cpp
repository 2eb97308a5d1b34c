// The hub's log keeps its counts of a minute in one place for the whole
// process, so a case that reads the log back would otherwise see what the
// cases before it held back summed up in the middle of its own lines. Each
// case starts from a fresh minute on the real clock; what was held back
// goes out first, into the test's own output.

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

class FreshLogMinute : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    HubLogUseClock(nullptr);
    HubLogFlush();
  }
};

const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshLogMinute);
  return true;
}();

}  // namespace
