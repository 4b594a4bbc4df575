#include "array/start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "array/hooks.h"
#include "array/maintenance.h"
#include "log_capture.h"
#include "socket_pair.h"
#include "state/var.h"
#include "util/log.h"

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

// The connection cmdStart hands over, and how often a start thread was asked for.
int handed = -1;
int threads_asked = 0;
int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
  threads_asked++;
  return EAGAIN;
}

// While a start, a stop, a format or a copy runs (a start's event hooks release the lock),
// neither a second start nor a stop may run beside it; each refusal names the state.
TEST(StartAndStop, RefusedWhileAnotherRuns) {
  log_capture cap;
  create_start_thread = create_stop_thread = refuse_thread;
  struct {
    const char *md_state, *fs_state;
    int (*command)(const char *);
    const char *line;
  } cases[] = {
      {"NEW_ARRAY", "Starting", cmdStart, "cmdStart: Starting"},
      {"STOPPED", "Stopping", cmdStart, "cmdStart: Stopping"},
      {"SWAP_DSBL", "Copying", cmdStart, "cmdStart: Copying"},
      {"STARTED", "Starting", cmdStop, "cmdStop: Starting"},
      {"STARTED", "Formatting", cmdStop, "cmdStop: Formatting"},
      {"STARTED", "Stopping", cmdStop, "cmdStop: Stopping"},
      // a stop waiting for a busy disk answers requests: no check may begin under it
      {"STARTED", "Stopping", cmdCheckCorrect, "cmdCheckCorrect: Stopping"},
      {"STARTED", "Stopping", cmdCheckResume, "cmdCheckResume: Stopping"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    cap.clear();
    put_var("mdState=%s", c.md_state);
    put_var("fsState=%s", c.fs_state);
    copy_thread_running[0] = strcmp(c.fs_state, "Copying") == 0;
    EXPECT_EQ(c.command(""), -1);
    EXPECT_EQ(cap.at(LOG_INFO), std::vector<std::string>{c.line});
    EXPECT_STREQ(get_var("fsState"), c.fs_state);
  }
  copy_thread_running[0] = false;
  EXPECT_EQ(threads_asked, 0);
}

// No thread, nobody to answer: the command closes the request itself and the array stays
// as it was.
TEST(StartAndStop, AThreadThatCannotBeMadeLeavesTheArrayAsItWas) {
  struct {
    const char *md_state, *fs_state;
    int (*command)(const char *);
  } cases[] = {{"STOPPED", "Stopped", cmdStart}, {"STARTED", "Started", cmdStop}};
  create_start_thread = create_stop_thread = refuse_thread;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.md_state);
    log_capture cap;
    socket_pair sp;
    handed = std::exchange(sp.server, -1);
    array_hooks.take_connection = [] { return unique_fd(std::exchange(handed, -1)); };
    threads_asked = 0;
    put_var("mdState=%s", c.md_state);
    put_var("fsState=%s", c.fs_state);
    EXPECT_EQ(c.command(""), -1);
    EXPECT_EQ(threads_asked, 1);
    EXPECT_STREQ(get_var("fsState"), c.fs_state);
    EXPECT_EQ(socket_pair::read_all(sp.client), "");  // closed, not left open
    bool logged = false;
    for (const auto &line : cap.at(LOG_ERR))
      logged |= line.find("pthread_create") != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

}  // namespace
