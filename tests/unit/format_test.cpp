/*
 * Checks the pool formatting helpers. Stored profiles and ids are checked before they reach a
 * command line, each btrfs profile needs a minimum device count, and every mkfs and zpool command
 * line quotes each device. It also covers per-slot trim and compression defaults, mkfs_disk
 * refusing bad shapes before running any tool, reading the btrfs UUID from mkfs output only on
 * success, and zfs group counts. Several tests change the slot-layout globals directly to place
 * pools and flash at known slots.
 */
#include "pools/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pools/pool_config.h"
#include "state/var.h"

namespace {

// What a stored value may be where it reaches a command line: a profile of the pool's own
// kind, a UUID (btrfs and the rest) or a guid (zfs) of its form.
TEST(Format, UseTimeChecksTakeOnlyTheirKindsForms) {
  // A 20-digit zfs guid is accepted but 21 digits is not. An empty btrfs value passes as an id but
  // not as a profile, while an empty zfs value passes as both. Any blank, dash option or shell
  // text makes a value fail both checks.
  struct {
    const char *kind, *value;
    bool profile;  // valid_profile(kind, value)
    bool id;       // valid_fs_id(kind, value)
  } cases[] = {
      {"btrfs", "raid1", true, false},
      {"btrfs", "raid1c4", true, false},
      {"btrfs", "single", true, false},
      {"btrfs", "mirror", false, false},
      {"btrfs", "", false, true},  // no UUID yet
      {"btrfs", "raid1 -f", false, false},
      {"btrfs", "5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a", false, true},
      {"btrfs", "-h", false, false},
      {"btrfs", "5f0c7a2e;reboot", false, false},
      {"zfs", "", true, true},  // a stripe; no guid yet
      {"zfs", "mirror", true, false},
      {"zfs", "raidz2", true, false},
      {"zfs", "raidz", false, false},
      {"zfs", "raid1", false, false},
      {"zfs", "$(id>/root/PWNED)mirror", false, false},
      {"zfs", "mirror /dev/sda", false, false},
      {"zfs", "1234567", false, true},
      {"zfs", "18446744073709551615", false, true},
      {"zfs", "184467440737095516150", false, false},  // 21 digits
      {"zfs", "5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a", false, false},
      {"zfs", "-FXn", false, false},
      {"zfs", "12 -FXn", false, false},
      {"xfs", "single", false, false},
      {"xfs", "5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a", false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(valid_profile(c.kind, c.value), c.profile) << c.kind << " " << c.value;
    EXPECT_EQ(valid_fs_id(c.kind, c.value), c.id) << c.kind << " " << c.value;
  }
  // A guid must be present and non-empty.
  EXPECT_FALSE(valid_guid(""));
  EXPECT_FALSE(valid_guid(nullptr));
}

// The minimum device counts are 2 for raid0, 3 for raid1c3 and raid5, and 4 for raid10, raid1c4
// and raid6. Metadata is dup for single, raid1 for raid0 and raid5, raid1c3 for raid6, and the
// data profile otherwise. Unknown profiles and counts below the minimum give nullptr.
TEST(Format, BtrfsProfilesNeedTheirMinimumDevices) {
  struct {
    const char *profile;
    int devices;
    const char *options;  // nullptr: "invalid profile"
  } cases[] = {
      {"single", 1, "-d single -m dup"},
      {"raid0", 2, "-d raid0 -m raid1"},
      {"raid0", 1, nullptr},
      {"raid1", 2, "-d raid1 -m raid1"},
      {"raid1c3", 3, "-d raid1c3 -m raid1c3"},
      {"raid1c3", 2, nullptr},
      {"raid1c4", 4, "-d raid1c4 -m raid1c4"},
      {"raid10", 4, "-d raid10 -m raid10"},
      {"raid10", 3, nullptr},
      {"raid5", 3, "-d raid5 -m raid1"},
      {"raid6", 4, "-d raid6 -m raid1c3"},
      {"raid6", 3, nullptr},
      {"raidz1", 3, nullptr},
      {"", 2, nullptr},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(btrfs_profile_options(c.profile, c.devices), c.options)
        << c.profile << " " << c.devices;
}

TEST(Format, EveryMkfsCommandLineQuotesItsDevices) {
  EXPECT_EQ(mkfs_xfs_command("md1p1"), "mkfs.xfs -m crc=1,finobt=1 -f /dev/'md1p1'");
  EXPECT_EQ(mkfs_xfs_command("mapper/md2p1"), "mkfs.xfs -m crc=1,finobt=1 -f /dev/'mapper/md2p1'");
  EXPECT_EQ(mkreiserfs_command("md3p1"), "mkreiserfs -q /dev/'md3p1'");
  EXPECT_EQ(mkfs_btrfs_command("-d single -m dup", {"md1p1"}),
            "/sbin/mkfs.btrfs -f -d single -m dup  /dev/'md1p1'");
  EXPECT_EQ(mkfs_btrfs_command("-d raid1 -m raid1", {"sdb1", "mapper/sdc1"}),
            "/sbin/mkfs.btrfs -f -d raid1 -m raid1  /dev/'sdb1' /dev/'mapper/sdc1'");
  // a name with a quote stays one word
  EXPECT_EQ(mkreiserfs_command("a'b"), "mkreiserfs -q /dev/'a'\\''b'");
}

TEST(Format, ZpoolCreateListsEveryGroupAndSubpool) {
  std::string vdevs;
  // Six devices at width 3 give two raidz1 groups. An empty subpool name gives the leading blank
  // before the data groups.
  append_vdevs(vdevs, "", {"m1", "m2", "m3", "m4", "m5", "m6"}, "raidz1", 3);
  EXPECT_EQ(vdevs, " raidz1 /dev/'m1' /dev/'m2' /dev/'m3' raidz1 /dev/'m4' /dev/'m5' /dev/'m6' ");
  append_vdevs(vdevs, "cache", {"c1", "c2"}, "", 1);
  append_vdevs(vdevs, "logs", {"l1", "l2"}, "mirror", 2);
  append_vdevs(vdevs, "spares", {"s1"}, "", 1);
  append_vdevs(vdevs, "special", {"p1", "p2"}, "mirror", 2);
  append_vdevs(vdevs, "dedup", {"d1"}, "", 1);
  // The calls accumulate into the same string. logs and spares become log and spare, while cache,
  // special and dedup keep their names. With an empty profile at width 1, each device is its own
  // group, which is where the double blanks come from.
  EXPECT_EQ(zpool_create_command("tank", vdevs),
            "/usr/sbin/zpool create -f -o ashift=12 -O dnodesize=auto -O acltype=posixacl "
            "-O xattr=sa -O utf8only=on -m /mnt/'tank' 'tank' "
            " raidz1 /dev/'m1' /dev/'m2' /dev/'m3' raidz1 /dev/'m4' /dev/'m5' /dev/'m6' "
            "cache  /dev/'c1'  /dev/'c2' "
            "log mirror /dev/'l1' /dev/'l2' "
            "spare  /dev/'s1' "
            "special mirror /dev/'p1' /dev/'p2' "
            "dedup  /dev/'d1' ");
}

TEST(Format, OnlyPoolsTrimAndCompressionFollowsItsSetting) {
  // Slot 1 is a data disk, 30 to 33 are pools and 34 is the flash.
  slot_count = 35;
  pool_first = 30;
  pool_count = 4;
  flash_first = 34;
  struct {
    int slot;
    const char *autotrim;  // nullptr: not set
    const char *compression;
    const char *want_trim, *want_compression;
  } cases[] = {
      {1, nullptr, nullptr, "off", "off"}, {1, "on", "on", "off", "on"},
      {30, nullptr, "", "on", "off"},      {30, "", "off", "on", "off"},
      {31, "on", "zstd", "on", "on"},      {32, "off", "on", "off", "on"},
  };
  for (const auto &c : cases) {
    // A name with no "=" clears the variable, so no value carries over from the previous row
    // before the row's own values are set.
    put_var("diskAutotrim.%i", c.slot);
    put_var("diskCompression.%i", c.slot);
    if (c.autotrim) put_var("diskAutotrim.%i=%s", c.slot, c.autotrim);
    if (c.compression) put_var("diskCompression.%i=%s", c.slot, c.compression);
    EXPECT_STREQ(get_diskAutotrim(c.slot), c.want_trim) << c.slot;
    EXPECT_STREQ(get_diskCompression(c.slot), c.want_compression) << c.slot;
  }
}

TEST(Format, AShapeNoToolCanMakeIsRefusedBeforeAnyDeviceIsTouched) {
  slot_count = 40;
  pool_first = 30;
  pool_count = 9;
  flash_first = 39;
  put_var("defaultFsType=xfs");
  struct {
    const char *type, *profile, *width;
    int slots;
    const char *logged;  // the last informational line
    const char *groups;  // diskFsGroups afterwards
  } cases[] = {
      {"xfs", "", "1", 2, "creating volume: pool (xfs)", "1"},
      {"luks:reiserfs", "", "1", 2, "creating volume: pool (reiserfs - encrypted)", "1"},
      {"btrfs", "raid10", "1", 3, "invalid profile", "1"},
      {"auto", "raid6", "1", 3, "invalid profile", "1"},  // a new pool becomes btrfs
      {"zfs", "mirror", "2", 5, "pool: invalid profile: '' mirror 5 2", "1"},
      {"zfs", "raidz1", "0", 3, "pool: invalid profile: '' raidz1 3 0", "1"},
      // a profile that is none of zfs's own never reaches zpool's command line
      {"zfs", "$(id>/root/PWNED)mirror", "2", 4,
       "pool: invalid profile: '' $(id>/root/PWNED)mirror 4 2", "1"},
  };
  for (const auto &c : cases) {
    log_capture cap;
    put_var("diskIdent.30=pool");
    put_var("diskFsType.30=%s", c.type);
    put_var("diskFsProfile.30=%s", c.profile);
    put_var("diskFsWidth.30=%s", c.width);
    put_var("diskFsGroups.30=1");
    put_var("diskSlots.30=%d", c.slots);
    // -1 with at most two info lines and diskFsGroups still "1" shows the refusal came before any
    // tool ran.
    EXPECT_EQ(mkfs_disk(30), -1) << c.type;
    EXPECT_EQ(cap.at(LOG_INFO).back(), c.logged) << c.type;
    EXPECT_STREQ(get_var("diskFsGroups.30"), c.groups) << c.type;
    // no tool ran: the only lines are the volume's and the refusal
    EXPECT_LE(cap.at(LOG_INFO).size(), 2u) << c.type;
    // A type of auto is saved as btrfs before the profile check refuses the shape.
    if (strcmp(c.type, "auto") == 0) {
      EXPECT_STREQ(get_var("diskFsType.30"), "btrfs");
    }
  }
}

// A single device always gets single, even when raid1 was chosen. With two or more devices, an
// empty choice becomes raid1 and any other choice is kept.
TEST(Format, OneBtrfsDeviceIsSingleAndAnUnchosenProfileRaid1) {
  struct {
    int devices;
    const char *chosen, *made;
  } cases[] = {
      {1, "raid1", "single"}, {1, "", "single"},     {2, "", "raid1"},
      {3, "", "raid1"},       {3, "raid5", "raid5"}, {4, "raid10", "raid10"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(btrfs_profile_for(c.devices, c.chosen), c.made) << c.devices << " " << c.chosen;
}

TEST(Format, TheBtrfsUuidIsReadFromMkfsOutput) {
  const char *output[] = {
      "btrfs-progs v6.2",
      "See http://btrfs.wiki.kernel.org for more information.",
      "Label:              (null)",
      "UUID:               760682c9-e381-44d9-a61f-963aa968440b",
      "Node size:          16384",
      "Block group profiles:",
      "  Data:             single            8.00MiB",
      "   ID        SIZE  PATH",
      "    1   512.00MiB  /dev/md1p1",
  };
  std::vector<std::string> found;
  for (const char *line : output)
    if (const char *uuid = mkfs_btrfs_uuid(line)) found.push_back(uuid);
  EXPECT_EQ(found, std::vector<std::string>{"760682c9-e381-44d9-a61f-963aa968440b"});
}

// The UUID counts only when the command exits with status 0. A failing exit or a kill gives an
// empty string even after the UUID was printed.
TEST(Format, ABtrfsVolumeCountsAsMadeOnlyWhenTheToolSucceeds) {
  const std::string uuid = "UUID:               760682c9-e381-44d9-a61f-963aa968440b";
  struct {
    std::string script;
    const char *made;
  } cases[] = {
      {"echo '" + uuid + "'", "760682c9-e381-44d9-a61f-963aa968440b"},
      {"echo '" + uuid + "'; exit 1", ""},
      {"echo '" + uuid + "'; kill -9 $$", ""},
      {"echo 'ERROR: no device'", ""},
  };
  for (const auto &c : cases) {
    // cap collects the lines made_btrfs_uuid logs, so each row gets its own capture.
    log_capture cap;
    EXPECT_EQ(made_btrfs_uuid("/bin/sh -c \"" + c.script + "\""), c.made) << c.script;
  }
}

// Groups are slots divided by width when width is at least 1 and divides evenly (6 and 3 give 2).
// Any other case gives -1.
TEST(Format, ZfsGroupsWhereTheDevicesDivide) {
  struct {
    int slots, width, groups;
  } cases[] = {
      {6, 3, 2}, {1, 1, 1}, {4, 2, 2}, {4, 4, 1}, {5, 2, -1}, {3, 0, -1}, {2, -1, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zfs_groups(c.slots, c.width), c.groups) << c.slots << " " << c.width;
}

}  // namespace
