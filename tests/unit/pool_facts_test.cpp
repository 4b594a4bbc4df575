#include "pools/pool_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pools/btrfs.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

constexpr char uuid[] = "36aca00d-44d9-45ff-b01d-6f171d6c4c69";

// A sysfs tree of one btrfs file system with two members, and a mounted raid1 pool of two
// devices in slot 30 that names it.
class PoolFacts : public ::testing::Test {
 protected:
  temp_dir sys;
  std::string saved_sysfs;
  std::string fs() const { return sys.path() + "/fs/btrfs/" + uuid; }
  void put(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(fs() + "/" + path).parent_path());
    sys.write("fs/btrfs/" + std::string(uuid) + "/" + path, text);
  }
  void SetUp() override {
    saved_sysfs = pool_facts_sysfs;
    pool_facts_sysfs = sys.path();
    std::filesystem::create_directories(sys.path() + "/block/sdb");
    put("allocation/data/raid1/total_bytes", "67108864\n");
    put("allocation/data/raid1/used_bytes", "0\n");
    put("devinfo/1/missing", "0\n");
    put("devinfo/2/missing", "0\n");
    put("devices/loop7", "");
    put("devices/loop8", "");
    put("exclusive_operation", "none\n");
    purge_disk_vars(0);
    slot_count = pool_first = 30;
    pool_count = 10;
    flash_first = 40;
    put_var("diskFsType.30=btrfs");
    put_var("diskIdent.30=cache");
    put_var("diskUUID.30=%s", uuid);
    put_var("diskFsStatus.30=Mounted");
    put_var("diskNumDevices.30=2");
    pool_facts_refresh_begin();  // the disks as they are
  }
  void TearDown() override {
    pool_facts_sysfs = saved_sysfs;
    purge_disk_vars(0);
  }
  // How many listings the refresh of the slot started.
  int listings(const std::string &mountdir = "/nonexistent/cache") {
    int before = pool_fact_runs[static_cast<int>(pool_fact::btrfs_show)];
    pool_degraded_btrfs(30, mountdir);
    return pool_fact_runs[static_cast<int>(pool_fact::btrfs_show)] - before;
  }
};

TEST_F(PoolFacts, TheDataProfileComesFromSysfsAsTheToolPrintsIt) {
  std::vector<std::string> lines;
  ASSERT_TRUE(btrfs_df_lines_from_sysfs(uuid, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"Data, RAID1: total=64.00MiB, used=0.00B"}));
  EXPECT_STREQ(pool_profile_btrfs(30, "/nonexistent/cache"), "raid1");
  // A balance converting to single: the group holding the data decides, as with the tool.
  put("allocation/data/single/total_bytes", "1073741824\n");
  put("allocation/data/single/used_bytes", "437256192\n");
  lines.clear();
  ASSERT_TRUE(btrfs_df_lines_from_sysfs(uuid, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"Data, RAID1: total=64.00MiB, used=0.00B",
                                             "Data, single: total=1.00GiB, used=417.00MiB"}));
  EXPECT_STREQ(pool_profile_btrfs(30, "/nonexistent/cache"), "single");
  // Not a file system sysfs knows, or not a UUID: the tool is asked instead.
  lines.clear();
  EXPECT_FALSE(btrfs_df_lines_from_sysfs("00000000-0000-0000-0000-000000000000", &lines));
  EXPECT_FALSE(btrfs_df_lines_from_sysfs("../../etc", &lines));
}

TEST_F(PoolFacts, SizesAreRoundedAsTheToolRoundsThem) {
  struct {
    uint64_t bytes;
    const char *shown;
  } cases[] = {{0, "0.00B"},
               {1023, "1023.00B"},
               {1024, "1.00KiB"},
               {16384, "16.00KiB"},
               {67108864, "64.00MiB"},
               {437256192, "417.00MiB"},
               {1073741824, "1.00GiB"},
               {1610612736, "1.50GiB"}};
  for (const auto &c : cases) EXPECT_EQ(btrfs_pretty_size(c.bytes), c.shown) << c.bytes;
}

TEST_F(PoolFacts, TheListingRunsAgainOnlyAfterAChange) {
  EXPECT_EQ(listings(), 1);  // never read
  EXPECT_EQ(listings(), 0);
  EXPECT_EQ(listings(), 0);
  // a member the kernel now counts missing
  put("devinfo/2/missing", "1\n");
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(listings(), 0);
  // a replace's end: its target joins, the missing member goes
  put("devices/loop9", "");
  EXPECT_EQ(listings(), 1);
  put("exclusive_operation", "balance\n");
  EXPECT_EQ(listings(), 1);
  // a disk pulled: /sys/block changes (a refresh notes it first)
  std::filesystem::remove_all(sys.path() + "/block/sdb");
  pool_facts_refresh_begin();
  EXPECT_EQ(listings(), 1);
  // a command, a mount
  pool_facts_changed();
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(listings(), 0);
  // another pool in the slot
  put_var("diskIdent.30=fast");
  EXPECT_EQ(listings(), 1);
}

TEST_F(PoolFacts, ThePollerRunsTheToolsItPlannedAndItsRefreshStartsNone) {
  EXPECT_EQ(listings(), 1);
  put("devinfo/2/missing", "1\n");
  std::vector<pool_fact_job> jobs = pool_facts_plan();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, pool_fact::btrfs_show);
  EXPECT_EQ(jobs[0].target, "/mnt/cache");
  // what the tool would have said, gathered without the lock
  jobs[0].ran = true;
  jobs[0].flag = true;
  pool_facts_offer(jobs);
  {
    pool_facts_no_tools no_tools;
    EXPECT_EQ(listings(), 0);
    EXPECT_TRUE(pool_degraded_btrfs(30, "/mnt/cache"));
    // a change after the plan: the refresh keeps the last answer, the next cycle reads it
    put("devinfo/2/missing", "0\n");
    EXPECT_EQ(listings(), 0);
    EXPECT_TRUE(pool_degraded_btrfs(30, "/mnt/cache"));
  }
  EXPECT_EQ(pool_facts_plan().size(), 1u);
  // nothing changed since: nothing planned
  EXPECT_EQ(listings(), 1);
  EXPECT_TRUE(pool_facts_plan().empty());
}

TEST_F(PoolFacts, WithoutSysfsTheListingRunsEveryCycleAsBefore) {
  std::filesystem::remove_all(fs());
  EXPECT_EQ(pool_facts_plan().size(), 2u);  // the listing and the data profile
  EXPECT_EQ(pool_facts_plan().size(), 2u);
}

}  // namespace
