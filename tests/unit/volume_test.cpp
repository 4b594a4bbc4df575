#include "pools/volume.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "pools/zfs.h"
#include "state/var.h"

namespace {

std::string var_of(const std::string &key) {
  const char *v = get_var("%s", key.c_str());
  return v ? v : "(none)";
}

TEST(Volume, TheFirstFailingCheckNamesTheReason) {
  struct {
    const char *configured;
    int encrypted;
    const char *detected;
    int luks;
    const char *reason;  // nullptr: mounted
  } cases[] = {
      {"auto", 0, "xfs", 0, "unsupported or no file system"},
      {"auto", 1, "", 0, "unsupported or no file system"},
      {"xfs", 0, "", 0, "no file system"},
      {"xfs", 1, "", 1, "no file system"},
      {"xfs", 0, "btrfs", 0, "wrong file system"},
      {"xfs", 0, "luks", 0, "wrong file system"},  // a LUKS volume that is not open
      {"xfs", 1, "xfs", 0, "Volume not encrypted"},
      {"xfs", 0, "xfs", 1, "Encrypted volume present"},
      {"xfs", 0, "xfs", 0, nullptr},
      {"xfs", 1, "xfs", 1, nullptr},
      {"reiserfs", 0, "reiserfs", 0, nullptr},
  };
  for (const auto &c : cases) {
    const char *r = unmountable_reason(c.configured, c.encrypted, c.detected, c.luks);
    EXPECT_STREQ(r, c.reason) << c.configured << " " << c.encrypted << " " << c.detected;
  }
  // A probe that failed found nothing, which says nothing of what the disk holds; what it
  // did find still counts.
  EXPECT_STREQ(unmountable_reason("xfs", 0, "", 0, true), "the disk did not answer");
  EXPECT_STREQ(unmountable_reason("xfs", 1, "", 0, true), "the disk did not answer");
  EXPECT_STREQ(unmountable_reason("auto", 0, "", 0, true), "unsupported or no file system");
  EXPECT_STREQ(unmountable_reason("xfs", 0, "btrfs", 0, true), "wrong file system");
}

TEST(Volume, OnlyAVolumeKnownToBeUnreadableIsOfferedForFormat) {
  struct {
    const char *status;
    bool offered;
  } cases[] = {
      {"Unmountable", true},
      {"Unmountable: no file system", true},
      {"Unmountable: wrong file system", true},
      {"Unmountable: Volume not encrypted", true},
      {"Unmountable: the disk did not answer", false},
      {"Unmountable: another file system is mounted at its mount point", false},
      {"Unmountable: unmounted outside the daemon; stop and start the array to mount it again",
       false},
      {"Mounted", false},
      {"-", false},
      {"Formatting", false},
  };
  for (const auto &c : cases) EXPECT_EQ(offered_for_format(c.status), c.offered) << c.status;
}

TEST(Volume, AutotrimIsOnlyEverOnForAPool) {
  struct {
    const char *setting, *attribute;  // attribute nullptr: the volume has none
    bool pool;
    const char *choice;
  } cases[] = {
      {"", nullptr, true, "on"},   {"", nullptr, false, "off"}, {"", "on", true, "on"},
      {"", "off", true, "off"},    {"", "yes", true, "off"},    {"off", "on", true, "off"},
      {"on", "off", true, "on"},   {"on", "on", false, "off"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(autotrim_choice(c.setting, c.attribute, c.pool), c.choice)
        << c.setting << " " << (c.attribute ? c.attribute : "(none)") << " " << c.pool;
}

TEST(Volume, ZfsFiguresAreKibAndAnErrorLineCountsZero) {
  uint64_t size = 1, free = 1, used = 1;
  parse_zfs_sizes("10240", "4096", &size, &free, &used);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(free, 10u);
  EXPECT_EQ(used, 4u);
  parse_zfs_sizes("cannot open 'pool': dataset does not exist", nullptr, &size, &free, &used);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(used, 0u);
}

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    put_var("SYS_ARRAY_SLOTS=5");
    put_var("mdNumInvalid=0");
    put_var("slot_mask=0");
    slot_count = 32;
    pool_first = 30;
    pool_count = 2;
    flash_first = 32;
    flash_count = 0;
    for (int i = 0; i < 32; i++) {
      put_var("diskIdent.%i=%s", i, i == 30 ? "cache" : i == 31 ? "fast" : ("disk" + std::to_string(i)).c_str());
      put_var("rdevStatus.%i=DISK_OK", i);
      put_var("diskLuksState.%i=0", i);
      put_var("diskNumDevices.%i=1", i);
    }
  }
  void volume(int slot, const char *status) {
    put_var("diskFsType.%i=xfs", slot);
    put_var("diskFsStatus.%i=%s", slot, status);
  }
};

TEST_F(Slots, UnmountableVolumesAreListedInAscendingOrderAndGreyed) {
  volume(3, "Unmountable: no file system");
  volume(5, "-");  // present, never mounted, but not in the mask of the last mount
  volume(7, "-");  // present at the last mount and never mounted
  volume(31, "Unmountable: wrong file system");
  put_var("slot_mask=%llu", (1ull << 3) | (1ull << 7));
  get_filesystem_status();
  EXPECT_EQ(var_of("fsUnmountableMask"), "3,7,31");
  EXPECT_EQ(var_of("fsNumUnmountable"), "3");
  EXPECT_EQ(var_of("fsNumMounted"), "0");
  EXPECT_EQ(var_of("diskFsStatus.7"), "Unmountable");
  EXPECT_EQ(var_of("diskFsStatus.5"), "-");
  for (int slot : {3, 5, 7, 31}) EXPECT_EQ(var_of("diskFsColor." + std::to_string(slot)), "grey-off");
  EXPECT_EQ(var_of("shareCount"), "0");
}

TEST_F(Slots, NoUnmountableVolumeLeavesAnEmptyMask) {
  volume(1, "-");
  get_filesystem_status();
  EXPECT_EQ(var_of("fsUnmountableMask"), "");
  EXPECT_EQ(var_of("fsNumUnmountable"), "0");
}

TEST_F(Slots, MountedVolumesAreGreenWhenProtected) {
  log_capture log;  // the mount points do not exist here: zeros and an error line
  const std::string mounts =
      "/dev/md1p1 /mnt/disk1 xfs rw 0 0\n/dev/sdb1 /mnt/cache btrfs rw 0 0\n"
      "/dev/sdc1 /mnt/fast xfs rw 0 0\n";
  volume(1, "Mounted");
  volume(30, "Mounted");
  volume(31, "Mounted");
  put_var("diskNumDevices.30=2");
  get_filesystem_status_in(mounts);
  EXPECT_EQ(var_of("fsNumMounted"), "3");
  EXPECT_EQ(var_of("diskFsColor.1"), "green-on");
  EXPECT_EQ(var_of("diskFsColor.30"), "green-on");   // two devices
  EXPECT_EQ(var_of("diskFsColor.31"), "yellow-on");  // one device
  EXPECT_EQ(var_of("diskFsSize.1"), "0");
  put_var("mdNumInvalid=2");
  get_filesystem_status_in(mounts);
  EXPECT_EQ(var_of("diskFsColor.1"), "yellow-on");
}

// A volume the mount table no longer lists (an admin's umount, a crashed helper) is shown as
// not mounted, with a reason that never offers it for Format; the others stay as they are.
TEST_F(Slots, AVolumeUnmountedBehindTheDaemonsBackIsShownUnmountable) {
  log_capture log;
  for (int slot = 0; slot < 32; slot++) put_var("diskFsStatus.%i=-", slot);  // no other volume
  volume(1, "Mounted");
  volume(2, "Mounted");
  volume(30, "Mounted");
  put_var("diskFsSize.2=1000");
  const std::string unmounted =
      "/dev/md1p1 /mnt/disk1 xfs rw 0 0\n/dev/sdb1 /mnt/cache btrfs rw 0 0\n"
      "/dev/sdz1 /mnt/disk2x xfs rw 0 0\n";
  get_filesystem_status_in(unmounted);
  EXPECT_EQ(var_of("diskFsStatus.1"), "Mounted");
  EXPECT_EQ(var_of("diskFsStatus.30"), "Mounted");
  EXPECT_EQ(var_of("diskFsStatus.2"),
            "Unmountable: unmounted outside the daemon; stop and start the array to mount it "
            "again");
  EXPECT_EQ(var_of("diskFsSize.2"), "0");
  EXPECT_EQ(var_of("diskFsColor.2"), "grey-off");
  EXPECT_EQ(var_of("fsNumMounted"), "2");
  EXPECT_EQ(var_of("fsNumUnmountable"), "1");
  EXPECT_EQ(var_of("fsUnmountableMask"), "");  // never offered for Format
  EXPECT_EQ(log.at(LOG_INFO).front(),
            "disk2: /mnt/disk2 is no longer mounted: unmounted outside the daemon");
  // Said once: the next refresh finds it unmountable already.
  size_t lines = log.at(LOG_INFO).size();
  get_filesystem_status_in(unmounted);
  EXPECT_EQ(log.at(LOG_INFO).size(), lines);
  // A mount table that could not be read says nothing about any volume.
  get_filesystem_status_in("");
  EXPECT_EQ(var_of("diskFsStatus.1"), "Mounted");
  // A zfs pool whose dataset was unmounted is shown so too (its pool, still imported, is
  // exported at the stop all the same: a system test shows that).
  put_var("diskFsType.31=zfs");
  put_var("diskFsStatus.31=Mounted");
  get_filesystem_status_in(unmounted);
  EXPECT_EQ(var_of("diskFsStatus.31"),
            "Unmountable: unmounted outside the daemon; stop and start the array to mount it "
            "again");
  EXPECT_EQ(var_of("fsUnmountableMask"), "");
}

TEST_F(Slots, AShareOverVolumesOfDifferentEncryptionIsMixed) {
  log_capture log;
  put_var("diskLuksState.1=1");
  put_var("diskLuksState.2=1");
  put_var("diskLuksState.30=0");
  put_var("diskNumDevices.30=2");
  bool protect = false;
  EXPECT_EQ(luks_status_of_locations("/mnt/user/a", "disk1,disk2,cache", &protect), 2);
  EXPECT_TRUE(protect);
  EXPECT_EQ(luks_status_of_locations("/mnt/user/a", "disk1,disk2", &protect), 1);
  EXPECT_EQ(luks_status_of_locations("/mnt/user/a", "", &protect), -1);
  put_var("diskNumDevices.31=1");
  EXPECT_EQ(luks_status_of_locations("/mnt/user/a", "fast", &protect), 0);
  EXPECT_FALSE(protect);  // a pool of one device
  EXPECT_EQ(luks_status_of_locations("/mnt/user/a", "disk1,nowhere", &protect), -1);
  EXPECT_EQ(log.at(LOG_INFO).back(), "*** bug: 1 /mnt/user/a disk1,nowhere");
}

}  // namespace
