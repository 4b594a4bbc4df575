#include "daemon/spindown.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Cycles at the given times of the boot clock, with poll_attributes 30: which ones read SMART.
TEST(Spindown, SmartFollowsADeadlineNotACountOfCycles) {
  struct {
    int interval;
    uint64_t now;
    bool due;
  } steps[] = {
      {30, 1000, false},  // the first cycle sets the deadline
      {30, 1001, false},
      {30, 1029, false},
      {30, 1030, true},
      // cycles that take 3 s each: still every 30 s, not every 90
      {30, 1033, false},
      {30, 1057, false},
      {30, 1060, true},
      // hours pass at once: one SMART cycle, not a burst to catch up
      {30, 1060 + 7200, true},
      {30, 1061 + 7200, false},
      // 0 switches it off; set again, the interval starts afresh
      {0, 9000, false},
      {30, 9001, false},
      {30, 9031, true},
  };
  spindown_clock clock;
  for (const auto &s : steps) EXPECT_EQ(smart_due(clock, s.interval, s.now), s.due) << s.now;
}

}  // namespace
