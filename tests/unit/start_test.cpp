#include "array/start.h"

#include <gtest/gtest.h>

#include <string>

#include "state/var.h"

namespace {

TEST(ParitySync, TheDecisionFollowsTheDriverAndTheLastStop) {
  struct {
    bool skipped;
    const char *action, *clean;
    int num_new;
    const char *option, *reason;  // nullptr: none
  } cases[] = {
      {true, "recon P", "no", 1, nullptr, "skipping parity sync"},
      {false, "check P", "no", 0, "correct", nullptr},  // after an unclean stop
      {false, "check P Q", "no", 3, "correct", nullptr},
      {false, "check P", "yes", 0, nullptr, "nothing to sync"},
      {false, "check", "no", 0, nullptr, "nothing to sync"},  // nothing it could check
      {false, "recon P", "yes", 0, "", nullptr},              // a new array
      {false, "recon D2", "no", 0, "", nullptr},
      {false, "", "yes", 1, "", nullptr},  // new disks
      {false, "", "yes", 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const char *reason = "unset";
    const char *option = parity_sync_option(c.skipped, c.action, c.clean, c.num_new, &reason);
    EXPECT_STREQ(option, c.option) << c.action << " " << c.clean << " " << c.num_new;
    EXPECT_STREQ(reason, c.reason) << c.action << " " << c.clean << " " << c.num_new;
  }
}

}  // namespace
