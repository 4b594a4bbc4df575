#include "array/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

sync_run run(int64_t end, int64_t seconds, uint64_t kib, uint64_t errors, int exit,
             const char *action = "check P") {
  sync_run r;
  r.end = end;
  r.seconds = seconds;
  r.kib = kib;
  r.errors = errors;
  r.exit = exit;
  r.correct = true;
  r.action = action;
  return r;
}

TEST(HistoryLine, ReadsBackWhatItWroteAndNothingElse) {
  sync_run r = run(1797253284, 125, 524256, 3, -4, "recon D2");
  std::string line = history_line(r);
  EXPECT_EQ(line, "1797253284 125 524256 3 -4 1 recon D2");
  auto back = parse_history_line(line + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(history_line(*back), line);

  // an action from the driver can never end the line or break checks.ini's quoting
  r.action = "check\nP\"x";
  EXPECT_EQ(history_line(r).find('\n'), std::string::npos);
  EXPECT_EQ(history_line(r).find('"'), std::string::npos);

  for (const char *bad : {"", "1 2 3 4 5", "x 2 3 4 0 1 check", "1 -2 3 4 0 1 check",
                          "1 2 3 4 0 2 check", "1 2 3 4 zero 1 check", "1  2 3 4 0 1 c"})
    EXPECT_FALSE(parse_history_line(bad)) << bad;
}

// The watcher over the statuses a check goes through, as the driver reports them.
TEST(SyncEnded, RecordsEachRunOnceWithWhatItReadAndHowItEnded) {
  struct step {
    int64_t synced, synced2;
    int exit;
    uint64_t errors, pos, size;
    const char *action;
    bool ends;
    uint64_t kib;  // recorded when it ends
  };
  const std::vector<std::vector<step>> cases = {
      // finished: the whole size
      {{100, 0, 0, 0, 4096, 8192, "check P", false, 0},
       {100, 160, 0, 2, 0, 8192, "check P", true, 8192},
       {100, 160, 0, 2, 0, 8192, "check P", false, 0}},
      // cancelled: as far as it was last seen
      {{200, 0, 0, 0, 1024, 8192, "check P", false, 0},
       {200, 0, 0, 0, 3072, 8192, "check P", false, 0},
       {200, 230, -4, 0, 0, 8192, "check P", true, 3072}},
      // a run the daemon never saw running (it was restarted meanwhile)
      {{300, 400, 0, 0, 0, 8192, "recon P", true, 8192}},
      {{300, 400, -5, 0, 0, 8192, "recon P", true, 0}},
      // no run yet, or one that runs
      {{0, 0, 0, 0, 0, 0, "", false, 0}, {500, 0, 0, 0, 0, 0, "check P", false, 0}},
  };
  for (size_t c = 0; c < cases.size(); c++) {
    sync_watch watch;
    std::vector<sync_run> recorded;
    for (size_t i = 0; i < cases[c].size(); i++) {
      const step &s = cases[c][i];
      sync_status now;
      now.synced = s.synced;
      now.synced2 = s.synced2;
      now.exit = s.exit;
      now.errors = s.errors;
      now.pos = s.pos;
      now.size = s.size;
      now.action = s.action;
      auto ended = sync_ended(watch, now, recorded.empty() ? nullptr : &recorded.back());
      ASSERT_EQ(ended.has_value(), s.ends) << "case " << c << " step " << i;
      if (!ended) continue;
      EXPECT_EQ(ended->end, s.synced2);
      EXPECT_EQ(ended->seconds, s.synced2 - s.synced);
      EXPECT_EQ(ended->kib, s.kib) << "case " << c;
      EXPECT_EQ(ended->errors, s.errors);
      EXPECT_EQ(ended->exit, s.exit);
      EXPECT_EQ(ended->action, s.action);
      recorded.push_back(*ended);
    }
  }

  // A daemon started afresh knows the newest recorded run from the file: not again.
  sync_watch fresh;
  sync_status now;
  now.synced = 100;
  now.synced2 = 160;
  sync_run newest = run(160, 60, 8192, 0, 0);
  EXPECT_FALSE(sync_ended(fresh, now, &newest));
}

TEST(HistoryFile, KeepsTheNewestRunsAndSkipsWhatIsNotALine) {
  temp_dir dir;
  std::string path = dir.file("parity-checks.log");
  EXPECT_TRUE(read_history(path.c_str()).empty());  // none yet

  std::vector<sync_run> runs;
  for (int i = 0; i < static_cast<int>(history_max) + 5; i++)
    runs.push_back(run(1000 + i, 10, 8192, static_cast<uint64_t>(i), i % 2 ? -4 : 0));
  ASSERT_EQ(write_history(path.c_str(), runs), 0);
  auto back = read_history(path.c_str());
  ASSERT_EQ(back.size(), history_max);
  EXPECT_EQ(back.front().end, 1005);
  EXPECT_EQ(back.back().end, 1000 + static_cast<int>(history_max) + 4);

  // a line of someone else's, and one far too long, between two of ours
  std::ofstream(path) << history_line(run(1, 1, 1, 1, 0)) << "\nnot a run\n"
                      << std::string(1000, '7') << "\n"
                      << history_line(run(2, 1, 1, 1, -4)) << "\n";
  back = read_history(path.c_str());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].end, 1);
  EXPECT_EQ(back[1].exit, -4);
  EXPECT_STREQ(sync_outcome(back[1].exit), "cancelled");
  EXPECT_STREQ(sync_outcome(0), "finished");
  EXPECT_STREQ(sync_outcome(-5), "failed");
}

}  // namespace
