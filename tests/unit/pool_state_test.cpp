/*
 * Checks how pool_state judges a pool from its slot variables, and checks the calls around that
 * verdict: start_pool, recover_pool, import_pools, subpool names, attach rules, stray-device
 * lookup and the LUKS choices. The fixture points pools_dir at a temporary directory and purges
 * the disk variables. It also gives every slot an ident of its own. lay_out then writes the
 * variables each member status implies. Table cases purge from slot 30 and reset slot_count before
 * each layout, so a longer earlier case leaves no follower slots behind.
 */
#include "pools/pool_state.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/device.h"
#include "log_capture.h"
#include "pools/pool_config.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

// One slot of a pool: its status string plus the recorded and present sizes that lay_out turns
// into diskSize and rdevSize.
struct member {
  const char *status;
  uint64_t disk_size = 1000;  // recorded
  uint64_t rdev_size = 1000;  // present
};

// The variables written to a pool's first slot; a width or group count of 0 is written as an empty
// string, not as "0".
struct pool_shape {
  const char *ident;
  const char *type;  // nullptr: a subpool, which has no type of its own
  const char *profile;
  int width, groups;
  const char *uuid;
};

// Pools laid out from slot 30 on, as the load leaves them; pool files go to a directory of
// the test's own.
class PoolState : public ::testing::Test {
 protected:
  // Saves pools_dir so TearDown can restore it; filling every slot below MAX_ARRAYSZ with
  // "disk<n>" means a slot outside a laid-out pool still carries an ident, and pools begin at slot
  // 30 with no pool slots yet.
  void SetUp() override {
    saved_dir = pools_dir;
    pools_dir = dir.path();
    purge_disk_vars(0);
    for (int i = 0; i < MAX_ARRAYSZ; i++) put_var("diskIdent.%i=disk%d", i, i);
    slot_count = pool_first = 30;
    pool_count = 0;
  }
  // Clears the global device list the stray-device test appends to; disk variables are purged
  // again by the next SetUp instead.
  void TearDown() override {
    pools_dir = saved_dir;
    devices.clear();
  }
  // Puts the pool at `base`; returns the number of members with a device.
  int lay_out(int base, const pool_shape &p, const std::vector<member> &members) {
    // Only the first slot gets the pool's own ident; followers are named ident plus 1-based index,
    // e.g. cache2 and cache3 for slots 31 and 32.
    put_var("diskIdent.%i=%s", base, p.ident);
    if (p.type) put_var("diskFsType.%i=%s", base, p.type);
    put_var("diskFsProfile.%i=%s", base, p.profile);
    // to_string's temporary lives until the end of the full expression, so its c_str stays valid
    // for the put_var call.
    put_var("diskFsWidth.%i=%s", base, p.width ? std::to_string(p.width).c_str() : "");
    put_var("diskFsGroups.%i=%s", base, p.groups ? std::to_string(p.groups).c_str() : "");
    put_var("diskUUID.%i=%s", base, p.uuid);
    put_var("diskSlots.%i=%zu", base, members.size());
    int present = 0;
    for (size_t i = 0; i < members.size(); i++) {
      int s = base + static_cast<int>(i);
      if (i) put_var("diskIdent.%i=%s%zu", s, p.ident, i + 1);
      std::string st = members[i].status;
      put_var("rdevStatus.%i=%s", s, st.c_str());
      // A status containing "_NP" (DISK_NP, DISK_NP_MISSING) means no device: empty rdevId,
      // rdevSize 0 and no count in the result, so members {ok, gone} return 1.
      bool device = st.find("_NP") == std::string::npos;
      present += device;
      // The device id DEV_<slot> differs from the recorded id REC_<slot>, so tests can tell
      // whether a slot's record was replaced by its device.
      put_var("rdevId.%i=%s", s, device ? ("DEV_" + std::to_string(s)).c_str() : "");
      // DISK_NP and DISK_NEW slots have no recorded member; DISK_NEW also records size 0
      // regardless of the member's disk_size.
      put_var("diskId.%i=%s", s,
              st == "DISK_NP" || st == "DISK_NEW" ? "" : ("REC_" + std::to_string(s)).c_str());
      // "-" is the value RecoverXfs describes as left once a first start recorded the device.
      put_var("diskIdSlot.%i=-", s);
      put_var("diskSize.%i=%llu", s,
              static_cast<unsigned long long>(st == "DISK_NEW" ? 0 : members[i].disk_size));
      put_var("rdevSize.%i=%llu", s,
              static_cast<unsigned long long>(device ? members[i].rdev_size : 0));
    }
    // slot_count only grows, so laying out a second pool after the first extends it past both.
    slot_count = std::max(slot_count, base + static_cast<int>(members.size()));
    return present;
  }
  temp_dir dir;
  std::string saved_dir;
};

TEST_F(PoolState, TableOfPools) {
  // small_wrong records 1000 but presents a 500 device; small_new has no record and a 500 device.
  // Both test the size checks against the remaining members.
  const member ok{"DISK_OK"}, fresh{"DISK_NEW"}, gone{"DISK_NP_MISSING"}, none{"DISK_NP"},
      wrong{"DISK_WRONG"}, small_wrong{"DISK_WRONG", 1000, 500}, small_new{"DISK_NEW", 0, 500};
  const char *uuid = "0f5c2d1e-7a3b-4c8d-9e0f-123456789abc";
  const struct {
    const char *what;
    pool_shape shape;
    std::vector<member> members;
    const char *state;
  } cases[] = {
      {"single, width 0", {"cache", "xfs", "", 0, 0, ""}, {ok}, "RECOVER"},
      {"single, width 1", {"cache", "xfs", "", 1, 1, ""}, {ok}, "STOPPED"},
      {"single, new", {"cache", "auto", "", 0, 0, ""}, {fresh}, "RECOVER"},
      {"single, wrong",
       {"cache", "xfs", "", 1, 1, ""},
       {wrong},
       "ERROR:too many wrong or missing devices"},
      {"single, missing",
       {"cache", "xfs", "", 1, 1, ""},
       {gone},
       "ERROR:too many wrong or missing devices"},
      {"new pool without devices", {"cache", "auto", "", 0, 0, ""}, {none}, "STOPPED"},
      {"new pool of two without devices", {"cache", "auto", "", 0, 0, ""}, {none, none}, "STOPPED"},
      {"xfs given a second slot",
       {"cache", "xfs", "", 1, 1, ""},
       {ok, fresh},
       "ERROR:invalid expansion"},
      {"reiserfs given a second slot",
       {"cache", "reiserfs", "", 1, 1, ""},
       {ok, none},
       "ERROR:invalid expansion"},
      {"no uuid, all present", {"cache", "btrfs", "raid1", 2, 1, ""}, {ok, fresh}, "RECOVER"},
      {"no uuid, one missing",
       {"cache", "auto", "", 0, 0, ""},
       {ok, gone},
       "ERROR:missing devices"},
      {"unknown type", {"cache", "ext4", "", 2, 1, uuid}, {ok, ok}, "ERROR:unknown vfstype"},
      {"btrfs width 0", {"cache", "btrfs", "raid1", 0, 1, uuid}, {ok, ok}, "RECOVER"},
      {"raid1, one missing", {"cache", "btrfs", "raid1", 2, 1, uuid}, {ok, gone}, "STOPPED"},
      {"raid1, both missing",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {gone, gone},
       "ERROR:too many wrong or missing devices"},
      {"raid1, missing and expanded",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {ok, gone, fresh},
       "ERROR:invalid expansion"},
      {"raid1 expanded by two",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {ok, ok, fresh, fresh},
       "STOPPED"},
      {"raid1 expanded by one of two",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {ok, ok, fresh, none},
       "ERROR:invalid expansion"},
      {"raid1, replacement too small",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {ok, small_wrong},
       "ERROR:replacement device too small"},
      {"raid1, new replacement too small",
       {"cache", "btrfs", "raid1", 2, 1, uuid},
       {small_new, ok},
       "STOPPED"},
      {"single profile, one missing",
       {"cache", "btrfs", "single", 2, 1, uuid},
       {ok, gone},
       "ERROR:too many wrong or missing devices"},
      {"raid6, two missing",
       {"cache", "btrfs", "raid6", 4, 1, uuid},
       {ok, gone, ok, gone},
       "STOPPED"},
      {"raid1c4, three missing",
       {"cache", "btrfs", "raid1c4", 4, 1, uuid},
       {gone, gone, ok, gone},
       "STOPPED"},
      // a member dropped: the width names more members than the pool has slots
      {"raid1c3 width 3 in 2 slots",
       {"cache", "btrfs", "raid1c3", 3, 1, uuid},
       {ok, ok},
       "STOPPED"},
      {"raid1 width 3 in 2 slots, one gone",
       {"cache", "btrfs", "raid1", 3, 1, uuid},
       {ok, gone},
       "ERROR:too many wrong or missing devices"},
      {"raidz1 3x2, one missing per group",
       {"tank", "zfs", "raidz1", 3, 2, "123"},
       {ok, gone, ok, ok, ok, gone},
       "STOPPED"},
      {"raidz1 3x2, two missing in a group",
       {"tank", "zfs", "raidz1", 3, 2, "123"},
       {ok, gone, gone, ok, ok, ok},
       "ERROR:too many wrong or missing devices"},
      {"raidz1, replacement smaller than its group",
       {"tank", "zfs", "raidz1", 3, 1, "123"},
       {ok, ok, small_wrong},
       "ERROR:replacement device too small"},
      {"zfs mirror, one missing", {"tank", "zfs", "mirror", 2, 1, "123"}, {gone, ok}, "STOPPED"},
      {"zfs stripe, one missing",
       {"tank", "zfs", "", 1, 2, "123"},
       {ok, gone},
       "ERROR:too many wrong or missing devices"},
      {"zfs width 0", {"tank", "zfs", "", 0, 1, "123"}, {ok}, "RECOVER"},
      {"zfs width 0, two slots",
       {"tank", "zfs", "", 0, 1, "123"},
       {ok, ok},
       "ERROR:invalid config"},
      {"zfs groups beyond the slots",
       {"tank", "zfs", "mirror", 2, 2, "123"},
       {ok, ok},
       "ERROR:invalid config"},
      {"zfs groups from the slots",
       {"tank", "zfs", "mirror", 2, 0, "123"},
       {ok, ok, ok, ok},
       "STOPPED"},
      {"zfs single plus two attached",
       {"tank", "zfs", "", 1, 1, "123"},
       {ok, fresh, fresh},
       "STOPPED"},
      {"zfs single plus a small one",
       {"tank", "zfs", "", 1, 1, "123"},
       {ok, fresh, small_new},
       "ERROR:new device too small"},
      {"zfs mirror plus one", {"tank", "zfs", "mirror", 2, 1, "123"}, {ok, ok, fresh}, "STOPPED"},
      {"raidz1 plus two",
       {"tank", "zfs", "raidz1", 3, 1, "123"},
       {ok, ok, ok, fresh, fresh},
       "ERROR:invalid expansion"},
      {"raidz1 plus a group",
       {"tank", "zfs", "raidz1", 3, 1, "123"},
       {ok, ok, ok, fresh, fresh, fresh},
       "STOPPED"},
      {"zfs slot past the groups empty",
       {"tank", "zfs", "mirror", 2, 1, "123"},
       {ok, ok, none},
       "RECOVER"},
      {"zfs slot past the groups, missing and new",
       {"tank", "zfs", "mirror", 2, 1, "123"},
       {ok, ok, fresh, none},
       "ERROR:invalid expansion"},
  };
  // Purging from slot 30 and resetting slot_count keeps variables of a wider earlier case, such as
  // a sixth zfs member, out of the next case.
  for (const auto &c : cases) {
    purge_disk_vars(30);
    slot_count = 30;
    int present = lay_out(30, c.shape, c.members);
    int n = static_cast<int>(c.members.size());
    // n is the number of slots and present the number with a device, the two counts pool_state is
    // given besides the base slot.
    EXPECT_STREQ(pool_state(30, n, present), c.state) << c.what;
  }
}

// Width 2 makes slots 30 and 31 the members and 32 and 33 an expansion; a replacement together
// with an expansion is refused, as with a missing member plus expansion.
TEST_F(PoolState, MembersInsideTheWidthAreMarked) {
  lay_out(30, {"cache", "btrfs", "raid1", 2, 1, "u-1"},
          {{"DISK_NEW", 0, 1000}, {"DISK_OK"}, {"DISK_NEW"}, {"DISK_NEW"}});
  EXPECT_STREQ(pool_state(30, 4, 4), "ERROR:invalid expansion");
  // The new device inside the width is marked DISK_DSBL_NEW even though the verdict is an error.
  EXPECT_STREQ(get_var("rdevStatus.30"), "DISK_DSBL_NEW");
  EXPECT_STREQ(get_var("rdevStatus.32"), "DISK_NEW");  // expansion slots stay as they are

  purge_disk_vars(30);
  lay_out(30, {"cache", "btrfs", "raid1", 2, 1, "u-1"}, {{"DISK_OK"}, {"DISK_NP_MISSING"}});
  EXPECT_STREQ(pool_state(30, 2, 1), "STOPPED");
  // A missing member within the profile's tolerance keeps its status; marking it is left to
  // start_pool.
  EXPECT_STREQ(get_var("rdevStatus.31"), "DISK_NP_MISSING");  // start_pool decides
}

// Width 4 over 2 present slots counts two members missing, beyond raid1's tolerance, so the
// verdict is an error without touching slots 32 and up.
TEST_F(PoolState, BtrfsWalkStaysInsideThePool) {
  // A width left above the slot count must not read or mark the next pool's slots.
  lay_out(30, {"cache", "btrfs", "raid1", 4, 1, "u-1"}, {{"DISK_OK"}, {"DISK_OK"}});
  lay_out(32, {"fast", "xfs", "", 1, 1, ""}, {{"DISK_NEW"}});
  // Slot 33 lies past both pools; a tiny size there would change the verdict only if the walk read
  // it.
  put_var("diskSize.33=5");  // nothing of slot 33 is required
  EXPECT_STREQ(pool_state(30, 2, 2), "ERROR:too many wrong or missing devices");
  EXPECT_STREQ(get_var("rdevStatus.32"), "DISK_NEW");
  // No status was ever written for slot 34, so a null there shows nothing was marked past the
  // pool.
  EXPECT_EQ(get_var("rdevStatus.34"), nullptr);
}

// The first layout adds a 999 device to a single zfs member of 1000; the second adds two devices
// to a raidz1 of width 3. Each logs its reason at LOG_INFO, in that order.
TEST_F(PoolState, ZfsSizeChecksLogWhy) {
  log_capture cap;
  lay_out(30, {"tank", "zfs", "", 1, 1, "1"}, {{"DISK_OK"}, {"DISK_NEW", 0, 999}});
  EXPECT_STREQ(pool_state(30, 2, 2), "ERROR:new device too small");
  purge_disk_vars(30);
  lay_out(30, {"tank", "zfs", "raidz1", 3, 1, "1"},
          {{"DISK_OK"}, {"DISK_OK"}, {"DISK_OK"}, {"DISK_NEW"}, {"DISK_NEW"}});
  EXPECT_STREQ(pool_state(30, 5, 5), "ERROR:invalid expansion");
  std::vector<std::string> expected = {"tank: too small: 999 1000",
                                       "tank: invalid expansion: not multiple of 3"};
  EXPECT_EQ(cap.at(LOG_INFO), expected);
}

// "tank~special" is refused while tank is btrfs and accepted once tank's type ends in zfs after a
// luks prefix. An empty group count still passes, but one device of two gives missing devices.
TEST_F(PoolState, Subpools) {
  lay_out(30, {"tank", "btrfs", "raid1", 2, 1, "u"}, {{"DISK_OK"}, {"DISK_OK"}});
  lay_out(32, {"tank~special", nullptr, "mirror", 2, 1, ""}, {{"DISK_OK"}, {"DISK_OK"}});
  EXPECT_STREQ(pool_state(32, 2, 2), "ERROR:orphan ZFS subpool");
  put_var("diskFsType.30=luks:zfs");
  EXPECT_STREQ(pool_state(32, 2, 2), "STOPPED");
  put_var("diskFsGroups.32=");  // not created yet
  EXPECT_STREQ(pool_state(32, 2, 2), "STOPPED");
  EXPECT_STREQ(pool_state(32, 2, 1), "ERROR:missing devices");
  lay_out(34, {"tank~cache", nullptr, "", 2, 1, ""}, {{"DISK_OK"}, {"DISK_NP_MISSING"}});
  // With one of two slots missing, a cache subpool still stops cleanly where the special subpool
  // above reported missing devices.
  EXPECT_STREQ(pool_state(34, 2, 1), "STOPPED");  // a cache tolerates width - 1
  EXPECT_FALSE(valid_subpool("tank"));
  // Neither a plain name nor other~cache is accepted; no pool named other is laid out here.
  EXPECT_FALSE(valid_subpool("other~cache"));
}

// A null kind is the main pool. A single device accepts up to three more (count 4 fails), and a
// mirror of width 2 or 3 accepts one more. Width 4, adding two at once, two groups or raidz1 are
// refused; special accepts one, cache and spares none.
TEST(PoolShape, CanAttach) {
  const struct {
    const char *kind, *profile;
    int width, groups, count;
    bool attach;
  } cases[] = {
      {nullptr, "", 1, 1, 1, true},        {nullptr, "", 1, 1, 3, true},
      {nullptr, "", 1, 1, 4, false},       {nullptr, "mirror", 2, 1, 1, true},
      {nullptr, "mirror", 3, 1, 1, true},  {nullptr, "mirror", 4, 1, 1, false},
      {nullptr, "mirror", 2, 1, 2, false}, {nullptr, "mirror", 2, 2, 1, false},
      {nullptr, "raidz1", 3, 1, 1, false}, {"special", "", 1, 1, 1, true},
      {"cache", "", 1, 1, 1, false},       {"spares", "", 1, 1, 1, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(can_attach(c.kind, c.profile, c.width, c.groups, c.count), c.attach)
        << (c.kind ? c.kind : "-") << " " << c.profile << " " << c.width << "x" << c.groups << " +"
        << c.count;
}

// Of sizes 3000, 100, 2000 and 0, the DISK_WRONG member and the zero size are skipped, leaving
// 2000; a range holding only the wrong member gives 0.
TEST_F(PoolState, SmallestSizeCountsOnlyRecordedMembers) {
  lay_out(30, {"tank", "zfs", "", 1, 1, "1"},
          {{"DISK_OK", 3000}, {"DISK_WRONG", 100}, {"DISK_OK", 2000}, {"DISK_OK", 0}});
  EXPECT_EQ(pool_smallest_size(30, 4), 2000u);
  EXPECT_EQ(pool_smallest_size(31, 1), 0u);
}

// The mirror drops its missing member: width falls to 1 and the slot's record becomes "remove".
// The pool file written on start loads back at slot 40 with one member.
TEST_F(PoolState, StartPoolDropsAMissingMirrorMember) {
  lay_out(30, {"tank", "zfs", "mirror", 2, 1, "1"}, {{"DISK_OK"}, {"DISK_NP_MISSING"}});
  EXPECT_TRUE(start_pool(30));
  EXPECT_STREQ(get_var("diskFsWidth.30"), "1");
  EXPECT_STREQ(get_var("diskId.31"), "remove");
  EXPECT_STREQ(get_var("diskState.30"), "STARTED");
  // The file keeps the remaining member only.
  ASSERT_EQ(get_pool_config("tank", 40), 1);
  EXPECT_STREQ(get_var("diskId.40"), "REC_30");
  EXPECT_STREQ(get_var("diskFsWidth.40"), "1");
}

// In raidz1 of width 3 each member is decided on its own. The missing member is disabled and loses
// its record, and the wrong one is disabled but keeps REC_32. The new slot 33 past the width takes
// DEV_33 and its present size of 1000.
TEST_F(PoolState, StartPoolDecidesPerMember) {
  lay_out(30, {"tank", "zfs", "raidz1", 3, 1, "1"},
          {{"DISK_OK"}, {"DISK_NP_MISSING"}, {"DISK_WRONG"}, {"DISK_NEW"}});
  lay_out(34, {"tank~spares", nullptr, "", 1, 1, ""}, {{"DISK_NEW"}});
  slot_count = 35;
  // start_pool returns false here, yet the pool and its spares subpool at 34 are both marked
  // STARTED and the subpool's file is written.
  EXPECT_FALSE(start_pool(30));
  EXPECT_STREQ(get_var("rdevStatus.31"), "DISK_NP_DSBL");
  EXPECT_STREQ(get_var("diskId.31"), "");
  EXPECT_STREQ(get_var("rdevStatus.32"), "DISK_DSBL_NEW");
  EXPECT_STREQ(get_var("diskId.32"), "REC_32");  // replaced by the mount, not here
  EXPECT_STREQ(get_var("rdevStatus.33"), "DISK_OK");
  EXPECT_STREQ(get_var("diskId.33"), "DEV_33");
  EXPECT_STREQ(get_var("diskSize.33"), "1000");
  EXPECT_STREQ(get_var("diskId.34"), "DEV_34");
  for (int base : {30, 34}) EXPECT_STREQ(get_var("diskState.%i", base), "STARTED") << base;
  EXPECT_TRUE(std::filesystem::exists(dir.file("tank~spares.cfg")));
}

// Only a device of the exact recorded id is returned. It must be present rather than free,
// unclaimed, and not the flash device, and no device is returned once the record is "remove".
TEST_F(PoolState, OnlyAnUnclaimedDeviceOfTheWholeRecordedIdIsErased) {
  put_var("flashDevice=sda");
  put_var("diskId.30=Samsung_SSD_S1");
  // Appends to the global device list that TearDown clears.
  auto add = [](const char *name, const char *id, int claims) {
    device d;
    d.name = name;
    d.id = id;
    d.presence = device_present;
    d.claims = claims;
    devices.push_back(d);
  };
  EXPECT_EQ(stray_member_device(30), nullptr);
  add("sdb", "Other_Maker_S1", 0);  // the serial alone
  EXPECT_EQ(stray_member_device(30), nullptr);
  add("sdc", "Samsung_SSD_S1", 1);  // a slot uses it (a started array disk)
  EXPECT_EQ(stray_member_device(30), nullptr);
  devices.back().claims = 0;
  devices.back().presence = device_free;
  EXPECT_EQ(stray_member_device(30), nullptr);
  add("sda", "Samsung_SSD_S1", 0);  // the boot device
  EXPECT_EQ(stray_member_device(30), nullptr);
  add("sdd", "Samsung_SSD_S1", 0);
  ASSERT_NE(stray_member_device(30), nullptr);
  EXPECT_EQ(stray_member_device(30)->name, "sdd");
  put_var("diskId.30=remove");
  EXPECT_EQ(stray_member_device(30), nullptr);
}

// Rows pair type, encryption flag, UUID presence and status. With a UUID, an encrypted member
// opens only as DISK_OK and an auto one only as DISK_NEW; DISK_WRONG never opens.
TEST(MissingLuks, WhichSlotsOpen) {
  const struct {
    const char *type;
    int encrypted;
    bool uuid;
    const char *status;
    bool open;
  } cases[] = {
      {"xfs", 1, false, "DISK_NP_DSBL", true}, {"xfs", 0, false, "DISK_OK", false},
      {"auto", 0, false, "DISK_OK", true},     {"btrfs", 1, true, "DISK_OK", true},
      {"btrfs", 1, true, "DISK_NEW", false},   {"btrfs", 1, true, "DISK_WRONG", false},
      {"auto", 0, true, "DISK_NEW", true},     {"auto", 0, true, "DISK_WRONG", false},
      {"btrfs", 0, true, "DISK_OK", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(luks_open_wanted(c.type, c.encrypted, c.uuid, c.status), c.open)
        << c.type << " " << c.encrypted << " " << c.uuid << " " << c.status;
}

// Rows show 2 when members opened and some are missing, 3 when none opened and another failure
// occurs, and 0 otherwise. A reformat turns the {0,1,1} case from 3 into 0.
TEST(MissingLuks, Result) {
  const struct {
    int opened, missing, other;
    bool reformat;
    int result;
  } cases[] = {
      {1, 1, 0, false, 2}, {0, 0, 1, false, 3}, {0, 1, 1, false, 3}, {1, 0, 1, false, 0},
      {1, 1, 1, false, 2}, {0, 1, 1, true, 0},  {2, 0, 0, false, 0}, {0, 0, 0, false, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(luks_start_result(c.opened, c.missing, c.other, c.reformat), c.result)
        << c.opened << c.missing << c.other << c.reformat;
}

// An xfs file system made for real on an image file; the slot's mapped name reaches it
// from /dev.
class RecoverXfs : public PoolState {
 protected:
  // The image is sized to 320 MiB (320 << 20 = 335544320 bytes); if mkfs.xfs fails, made stays
  // false and the test skips instead of failing.
  void SetUp() override {
    PoolState::SetUp();
    image = dir.file("member.img");
    std::filesystem::resize_file(dir.write("member.img", ""), 320ull << 20);
    made = system(("mkfs.xfs -q '" + image + "' >/dev/null 2>&1").c_str()) == 0;
  }
  std::string image;
  bool made = false;
};

TEST_F(RecoverXfs, KeepsTheRecordedMember) {
  if (!made) GTEST_SKIP() << "mkfs.xfs could not make a file system on " << image;
  log_capture cap;
  // After the first start recorded the device (diskIdSlot "-") and a format made the file
  // system, the pool has no width yet.
  lay_out(30, {"cache", "xfs", "", 0, 0, ""}, {{"DISK_OK"}});
  put_var("diskId.30=SSD_A");
  put_var("rdevId.30=SSD_A");
  // The mapped name is taken from /dev, so ".." followed by the image's absolute path leads from
  // /dev to the image file.
  put_var("diskNameMapped.30=..%s", image.c_str());
  // Width 0 makes the pool RECOVER. recover_pool reads the real file system to set type xfs, width
  // 1 and a valid UUID. It then writes cache.cfg, after which the pool is STOPPED.
  EXPECT_STREQ(pool_state(30, 1, 1), "RECOVER");
  EXPECT_EQ(recover_pool(30), 1);
  EXPECT_STREQ(get_var("diskId.30"), "SSD_A");
  EXPECT_STREQ(get_var("diskIdSlot.30"), "-");
  EXPECT_STREQ(get_var("diskFsType.30"), "xfs");
  EXPECT_STREQ(get_var("diskFsWidth.30"), "1");
  EXPECT_TRUE(valid_uuid(get_var("diskUUID.30")));
  ASSERT_EQ(get_pool_config("cache", 40), 1);
  EXPECT_STREQ(get_var("diskId.40"), "SSD_A");
  EXPECT_STREQ(get_var("diskFsWidth.40"), "1");
  EXPECT_STREQ(pool_state(30, 1, 1), "STOPPED");

  // A device picked but not yet recorded becomes the member.
  put_var("diskId.30=");
  // With diskId empty and a device picked in diskIdSlot, recover moves the pick into diskId and
  // resolves type auto to xfs from the image.
  put_var("diskIdSlot.30=SSD_B");
  put_var("rdevId.30=SSD_B");
  put_var("diskFsType.30=auto");
  EXPECT_EQ(recover_pool(30), 1);
  EXPECT_STREQ(get_var("diskId.30"), "SSD_B");
  EXPECT_STREQ(get_var("diskFsType.30"), "xfs");

  // xfs never spans two slots.
  put_var("diskSlots.30=2");
  put_var("diskFsWidth.30=");
  EXPECT_EQ(recover_pool(30), 0);
  EXPECT_STREQ(get_var("diskFsWidth.30"), "");
  auto info = cap.at(LOG_INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "cache: recover volume: slots 2 should be 1"),
            info.end());
}

// Both files use CRLF line ends; import_pools returns 2 for the two pools it imports, into slots
// 30 and 31.
TEST_F(PoolState, ImportWithStartLeavesAPoolInErrorAlone) {
  // "broken" records a member that is not there; "empty" has no device yet.
  const char broken[] = "diskFsType=\"xfs\"\r\ndiskFsWidth=\"1\"\r\ndiskId=\"GONE_1\"\r\n";
  dir.write("broken.cfg", broken);
  dir.write("empty.cfg", "diskFsType=\"auto\"\r\n");
  EXPECT_EQ(import_pools(30, 1), 2);
  EXPECT_STREQ(get_var("diskIdent.30"), "broken");
  // The pool whose recorded member is absent stays in error and keeps GONE_1 as its record; its
  // file is left byte for byte as written.
  EXPECT_STREQ(get_var("diskState.30"), "ERROR:too many wrong or missing devices");
  EXPECT_STREQ(get_var("rdevStatus.30"), "DISK_NP_MISSING");
  EXPECT_STREQ(get_var("diskId.30"), "GONE_1");
  EXPECT_EQ(temp_dir::read(dir.file("broken.cfg")), broken);
  EXPECT_STREQ(get_var("diskIdent.31"), "empty");
  // The pool with no device yet starts.
  EXPECT_STREQ(get_var("diskState.31"), "STARTED");
}

}  // namespace
