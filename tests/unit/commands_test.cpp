/*
 * Checks the daemon's command dispatcher. Every registered command name resolves to orvan_cmd
 * through both find_action and find_command, and an unknown name makes orvan_cmd return -1. The
 * other cases swap refresh_after_command for a counting lambda to show that each successful
 * command run triggers one refresh, then put the saved hook back so later tests see the original.
 */
#include "daemon/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "state/var.h"

namespace {

TEST(Commands, EveryNameDispatchesThroughOrvanCmd) {
  register_commands();
  for (const char *name : {"cmdStatus", "cmdStart", "cmdStop", "changeDevice", "cmdStopShuttle", "debug"}) {
    EXPECT_EQ(find_action(name), &orvan_cmd) << name;
    ASSERT_NE(find_command(name), nullptr) << name;
  }
  // Lookup is case sensitive: "cmdstart" differs from a registered name only in case and still
  // finds nothing.
  EXPECT_EQ(find_command("cmdstart"), nullptr);
  EXPECT_EQ(orvan_cmd("cmdNope", ""), -1);
}

TEST(Commands, SpinAllWithoutApplyOnlyForgetsThePoolAndRefreshes) {
  auto saved = refresh_after_command;
  // Static so the captureless lambda below can count into it without capturing anything.
  static int refreshed;
  refreshed = 0;
  refresh_after_command = [] { refreshed++; };
  for (const char *name : {"cmdSpinupAll", "cmdSpindownAll"}) {
    put_var("poolName=cache");
    put_var("fsProgress=working");
    EXPECT_EQ(orvan_cmd(name, "Spin Up"), 0) << name;
    EXPECT_EQ(get_var("poolName"), nullptr) << name;
    EXPECT_STREQ(get_var("fsProgress"), "") << name;
  }
  // Each of the two loop commands refreshed once, giving 2.
  EXPECT_EQ(refreshed, 2);
  refresh_after_command = saved;
}

int refreshes = 0;

TEST(Commands, DebugSelectsAndASuccessClearsTheProgressText) {
  log_capture cap;
  auto saved = refresh_after_command;
  refresh_after_command = [] { refreshes++; };
  put_var("fsProgress=working");
  EXPECT_EQ(orvan_cmd("debug", "orvan_cmd,put_record"), 0);
  EXPECT_EQ(debug_enabled("orvan_cmd"), 1);
  EXPECT_STREQ(get_var("fsProgress"), "");
  EXPECT_EQ(refreshes, 1);
  cap.clear();
  EXPECT_EQ(orvan_cmd("debug", ""), 0);
  // An empty selection turns debugging off for every name, as the null query shows.
  EXPECT_EQ(debug_enabled(nullptr), 0);
  // the dispatcher's own debug line was written while it was still selected
  EXPECT_EQ(cap.at(LOG_DEBUG).front(), "debug: orvan_cmd: debug\n");
  EXPECT_EQ(refreshes, 2);
  refresh_after_command = saved;
}

}  // namespace
