/*
 * Tests the pool naming rules and the pool config files. Names are checked for a subpool kind
 * after "~" and for validity, and UUIDs for their allowed characters. The cfg files under
 * pools_dir are written by create_pool, read into per-slot variables by get_pool_config, and
 * written back by update_pool_cfg and the put_pool_* calls. rename_pool, delete_pool and
 * import_pools manage the files as a set. PoolSlots lays out diskIdent and diskSlots for slots 30
 * to 36 and restores slot_count afterwards. PoolFiles points pools_dir at a temporary directory,
 * names the array slots and starts pools at slot 30; its teardown restores only pools_dir.
 */
#include "pools/pool_config.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/partition.h"
#include "log_capture.h"
#include "pools/pool_state.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

TEST(PoolNames, SubpoolKind) {
  struct {
    const char *name, *kind;
  } cases[] = {
      {"cache", nullptr},   {"cache~special", "special"}, {"cache~logs", "logs"},
      {"a~dedup", "dedup"}, {"a~cache", "cache"},         {"a~spares", "spares"},
      {"a~spare", nullptr}, {"a~cache~x", nullptr},       {"a~x~cache", "cache"},
      {"a~", nullptr},      {"~cache", "cache"},          {"a~Cache", nullptr},
  };
  for (const auto &c : cases) {
    // The kind is whatever follows the last "~", and it must be one of the listed lower-case
    // words. So "a~cache~x" has none, "a~x~cache" and "~cache" have cache, and "spare", "Cache"
    // and an empty tail are refused.
    const char *kind = subpool_kind(c.name);
    if (c.kind) {
      ASSERT_NE(kind, nullptr) << c.name;
      EXPECT_STREQ(kind, c.kind) << c.name;
    } else {
      EXPECT_EQ(kind, nullptr) << c.name;
    }
  }
  EXPECT_EQ(subpool_kind(nullptr), nullptr);
}

// Slots 30.. hold pool "tank" (2 slots), its subpools "tank~special" (1) and "tank~cache"
// (2), then pool "fast" (1); a foreign subpool "tanker~logs" must not be taken for tank's.
class PoolSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = slot_count;
    const struct {
      int slot;
      const char *ident;
      int slots;
    } layout[] = {{30, "tank", 2},       {31, "", 0}, {32, "tank~special", 1},
                  {33, "tank~cache", 2}, {34, "", 0}, {35, "tanker~logs", 1},
                  {36, "fast", 1}};
    for (const auto &l : layout) {
      // Member slots get no diskIdent, which is what the slot-31 case of next_subpool_kind relies
      // on; diskSlots is written even when it is 0.
      if (*l.ident) put_var("diskIdent.%i=%s", l.slot, l.ident);
      put_var("diskSlots.%i=%i", l.slot, l.slots);
    }
    // Puts slots 30 to 36 inside the range that the walks below examine.
    slot_count = 37;
  }
  void TearDown() override {
    for (int i = 30; i < 37; i++) {
      put_var("diskIdent.%i", i);
      put_var("diskSlots.%i", i);
    }
    slot_count = saved;
  }
  int saved = 0;
};

TEST_F(PoolSlots, NextSubpoolKind) {
  EXPECT_STREQ(next_subpool_kind(32, "tank"), "special");
  EXPECT_STREQ(next_subpool_kind(33, "tank"), "cache");
  // The ident must be the pool name followed directly by "~", so "tanker~logs" does not match
  // "tank".
  EXPECT_EQ(next_subpool_kind(35, "tank"), nullptr);  // tanker's, not tank's
  EXPECT_EQ(next_subpool_kind(31, "tank"), nullptr);  // a member slot without ident
  EXPECT_EQ(next_subpool_kind(36, "tank"), nullptr);
  EXPECT_EQ(next_subpool_kind(37, "tank"), nullptr);  // beyond slot_count
  EXPECT_EQ(next_subpool_kind(0, "tank"), nullptr);
}

TEST_F(PoolSlots, TotalPoolSlotsCountsTheSubpoolsThatFollow) {
  // The walk jumps by each slot's diskSlots: tank has 2, which leads to tank~special with 1 and
  // then tank~cache with 2, for 5 in all, after which fast's name ends the walk.
  EXPECT_EQ(total_pool_slots(30, "tank"), 5);
  EXPECT_EQ(total_pool_slots(32, "tank~special"), 1);  // a subpool counts only itself
  EXPECT_EQ(total_pool_slots(36, "fast"), 1);
  // A subpool slot that claims no slots ends the walk instead of looping on it.
  put_var("diskSlots.33=0");
  // With slot 33 claiming 0 slots the walk stops there, leaving tank's 2 plus special's 1, which
  // is 3.
  EXPECT_EQ(total_pool_slots(30, "tank"), 3);
}

TEST(PoolNames, ValidPoolName) {
  const std::string longest(39, 'a'), too_long(40, 'a');
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"cache", true},        {"fast-pool", true},
      {"pool.b", true},       {"a_b", true},
      {"tank~cache", true},   {"tank~special", true},
      {longest, true},        {longest + "~logs", true},
      {"Cache", false},       {"1pool", false},
      {"pool2", false},       {"disk1", false},
      {"flash", false},       {"pool~misc", false},
      {too_long, false},      {"", false},
      {"-pool", false},       {"po ol", false},
      {"pool/x", false},      {"..", false},
      {"tank~", false},       {"tank2~cache", false},
      {"a~x~cache", false},   {"a~/../b~cache", false},
      {"tank~cache2", false}, {"~cache", false},
  };
  // The base name must start with a lower-case letter and must not end in a digit, reserved names
  // such as flash are refused, and the 39-character limit applies to the base alone. After "~"
  // only a known kind may follow, and only once.
  for (const auto &c : cases) EXPECT_EQ(valid_pool_name(c.name.c_str()), c.valid) << c.name;
  EXPECT_FALSE(valid_pool_name(nullptr));
}

TEST(PoolNames, ValidUuid) {
  struct {
    const char *text;
    bool valid;
  } cases[] = {
      {"0f5c2d1e-7a3b-4c8d-9e0f-123456789abc", true},
      {"12345678901234567890", true},
      {"ABCDEF-01", true},
      {"", false},
      {"0f5c2d1e 7a3b", false},
      {"x';reboot;'", false},
      {"$(id)", false},
      {"-abc", false},
  };
  for (const auto &c : cases) EXPECT_EQ(valid_uuid(c.text), c.valid) << c.text;
  // 65 characters is too long; shell characters, spaces and a leading hyphen are refused as well.
  EXPECT_FALSE(valid_uuid(std::string(65, 'a').c_str()));
  EXPECT_FALSE(valid_uuid(nullptr));
}

// Pool files in a directory of the test's own; slots from 30 on, as after the array's.
class PoolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir = pools_dir;
    pools_dir = dir.path() + "/pools";
    purge_disk_vars(0);
    // The array slots are given the names disk0, disk1 and so on, so pool code that reaches below
    // slot 30 would meet array idents.
    for (int i = 0; i < MAX_ARRAYSZ; i++) put_var("diskIdent.%i=disk%d", i, i);
    slot_count = pool_first = 30;
    pool_count = 0;
  }
  void TearDown() override { pools_dir = saved_dir; }
  std::string file(const std::string &name) {
    return temp_dir::read(pools_dir + "/" + name + ".cfg");
  }
  void write(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(pools_dir);
    // The path is taken relative to the temporary directory, so "../disk" at the delete test lands
    // at dir/disk.cfg, outside pools_dir.
    dir.write("pools/" + name + ".cfg", text);
  }
  bool exists(const std::string &name) {
    return std::filesystem::exists(pools_dir + "/" + name + ".cfg");
  }
  temp_dir dir;
  std::string saved_dir;
};

// The main pool's own keys in the order the writer emits them, each with a quoted value and a
// CRLF; device keys follow them in each file.
constexpr char main_pool_lines[] =
    "diskFsType=\"auto\"\r\n"
    "diskUUID=\"\"\r\n"
    "diskAutotrim=\"\"\r\n"
    "diskCompression=\"\"\r\n"
    "diskWarning=\"\"\r\n"
    "diskCritical=\"\"\r\n"
    "diskShareEnabled=\"yes\"\r\n"
    "diskShareFloor=\"0\"\r\n"
    "diskComment=\"\"\r\n"
    "diskExport=\"-\"\r\n"
    "diskFruit=\"no\"\r\n"
    "diskSecurity=\"public\"\r\n"
    "diskReadList=\"\"\r\n"
    "diskWriteList=\"\"\r\n"
    "diskVolsizelimit=\"\"\r\n"
    "diskCaseSensitive=\"auto\"\r\n"
    "diskExportNFS=\"-\"\r\n"
    "diskExportNFSFsid=\"0\"\r\n"
    "diskSecurityNFS=\"public\"\r\n"
    "diskHostListNFS=\"\"\r\n"
    "diskFsProfile=\"\"\r\n"
    "diskFsWidth=\"\"\r\n"
    "diskFsGroups=\"\"\r\n"
    "diskSpindownDelay=\"-1\"\r\n"
    "diskSpinupGroup=\"\"\r\n";

TEST_F(PoolFiles, CreateMainPoolWritesDefaultsKeyByKey) {
  // The first pool of a boot volume makes the directory.
  ASSERT_EQ(create_pool("cache", 2), 0);
  // Device keys come key by key: every diskId line, then every diskIdSlot line, then every
  // diskSize line. The first member has no index and the second is ".1".
  EXPECT_EQ(file("cache"), std::string(main_pool_lines) +
                               "diskId=\"\"\r\ndiskId.1=\"\"\r\n"
                               "diskIdSlot=\"-\"\r\ndiskIdSlot.1=\"-\"\r\n"
                               "diskSize=\"0\"\r\ndiskSize.1=\"0\"\r\n");
  // The temporary .new name is not left behind after the write.
  EXPECT_FALSE(std::filesystem::exists(pools_dir + "/cache.cfg.new"));
}

TEST_F(PoolFiles, CreateSubpoolWritesItsProfile) {
  const struct {
    const char *name;
    int count;
    const char *profile;
    int width;
  } cases[] = {
      {"tank~special", 2, "mirror", 2}, {"tank~logs", 3, "mirror", 3}, {"tank~dedup", 5, "", 1},
      {"tank~special", 6, "mirror", 2}, {"tank~logs", 9, "mirror", 3}, {"tank~dedup", 1, "", 1},
      {"tank~cache", 2, "", 1},         {"tank~spares", 3, "", 1},
  };
  // A subpool file holds only profile lines and device keys. Special gets mirror 2 whether it has
  // 2 or 6 members, logs gets mirror 3 for 3 or 9, and dedup, cache and spares get an empty
  // profile with width 1.
  for (const auto &c : cases) {
    ASSERT_EQ(create_pool(c.name, c.count), 0) << c.name;
    std::string devices;
    const std::pair<const char *, const char *> device_keys[] = {
        {"diskId", ""}, {"diskIdSlot", "-"}, {"diskSize", "0"}};
    for (const auto &[key, def] : device_keys) {
      for (int i = 0; i < c.count; i++) {
        devices += key;
        if (i) devices.append(".").append(std::to_string(i));
        devices.append("=\"").append(def).append("\"\r\n");
      }
    }
    EXPECT_EQ(file(c.name), "diskFsProfile=\"" + std::string(c.profile) + "\"\r\ndiskFsWidth=\"" +
                                std::to_string(c.width) +
                                "\"\r\ndiskFsGroups=\"\"\r\ndiskSpindownDelay=\"-1\"\r\n"
                                "diskSpinupGroup=\"\"\r\n" +
                                devices)
        << c.name << " " << c.count;
  }
}

TEST_F(PoolFiles, CreateRefusesWhatIsNoPoolName) {
  log_capture cap;
  for (const char *name : {"../disk", "Share", "pool~x/../../y~cache"})
    EXPECT_EQ(create_pool(name, 1), -1) << name;
  // A refused name leaves no file behind, not even one level above pools_dir.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/disk.cfg"));
}

TEST_F(PoolFiles, ReaderFillsDefaultsAndKeepsToItsTable) {
  log_capture cap;
  write("tank",
        "# a comment\r\n"
        "diskFsType=\"btrfs\"\r\n"
        "diskComment=\"fast # disks\"\r\n"
        "diskId.3=\"SSD_3\"\r\n"
        "diskId.120=\"far\"\r\n"
        "diskId.-3=\"negative\"\r\n"
        "diskId.01=\"leading zero\"\r\n"
        "diskFsType.2=\"indexed pool key\"\r\n"
        "diskSlots=\"9\"\r\n"
        "rdevStatus=\"DISK_OK\"\r\n"
        "unknownKey=\"x\"\r\n"
        "no equals sign\r\n");
  // The count comes from the highest valid index, 3, so there are 4 members, and the file's own
  // diskSlots of 9 is ignored. The comment line and the line without "=" are skipped, and a "#"
  // inside quotes is kept as part of the value.
  EXPECT_EQ(get_pool_config("tank", 30), 4);
  EXPECT_STREQ(get_var("diskSlots.30"), "4");
  EXPECT_STREQ(get_var("diskFsType.30"), "btrfs");
  EXPECT_STREQ(get_var("diskComment.30"), "fast # disks");
  EXPECT_STREQ(get_var("diskSecurity.30"), "public");  // a default
  EXPECT_STREQ(get_var("diskId.33"), "SSD_3");
  for (int s = 30; s < 33; s++) {
    EXPECT_STREQ(get_var("diskId.%i", s), "") << s;
    EXPECT_STREQ(get_var("diskIdSlot.%i", s), "-") << s;
    EXPECT_STREQ(get_var("diskSize.%i", s), "0") << s;
  }
  // Negative, leading-zero and far-out indexes are dropped: diskId.120 neither writes slot 150 nor
  // raises the count.
  EXPECT_EQ(get_var("diskId.27"), nullptr);  // diskId.-3 wrote nothing below the pool
  EXPECT_EQ(get_var("diskId.150"), nullptr);
  // Indexed pool keys, status keys and keys outside the table write no variable at all.
  EXPECT_EQ(get_var("diskFsType.32"), nullptr);
  EXPECT_EQ(get_var("diskId.31"), std::string(""));  // diskId.01 is no index 1
  EXPECT_EQ(get_var("rdevStatus.30"), nullptr);
  EXPECT_EQ(get_var("unknownKey.30"), nullptr);
  EXPECT_EQ(get_var("diskFsProfile.31"), nullptr);  // pool keys only at the base
  // A missing file gives a count of 0 and sets nothing at the slot.
  EXPECT_EQ(get_pool_config("missing", 40), 0);
  EXPECT_EQ(get_var("diskSlots.40"), nullptr);
}

TEST_F(PoolFiles, RewriteWritesDeviceByDeviceAndDropsRemovedMembers) {
  ASSERT_EQ(create_pool("cache", 3), 0);
  ASSERT_EQ(get_pool_config("cache", 30), 3);
  put_var("diskIdent.30=cache");
  put_var("diskId.30=A");
  put_var("diskId.31=remove");
  put_var("diskId.32=C");
  put_var("diskSize.32=1024");
  // On writing, the quotes, the CR and the LF each become "_", which gives "say _hi___x=1".
  put_var("diskComment.30=say \"hi\"\r\nx=1");  // never a line of its own
  // The member whose diskId is "remove" is dropped, so 2 members remain and C moves to index 1
  // together with its size.
  EXPECT_EQ(update_pool_cfg(30, 0), 2);
  std::string expected = main_pool_lines;
  const std::string empty_comment = "diskComment=\"\"";
  expected.replace(expected.find(empty_comment), empty_comment.size(),
                   "diskComment=\"say _hi___x=1\"");
  EXPECT_EQ(file("cache"), expected +
                               "diskId=\"A\"\r\ndiskIdSlot=\"-\"\r\ndiskSize=\"0\"\r\n"
                               "diskId.1=\"C\"\r\ndiskIdSlot.1=\"-\"\r\ndiskSize.1=\"1024\"\r\n");
  // A new member count: the slots beyond the old ones get defaults.
  put_var("diskId.31=B");
  EXPECT_EQ(put_pool_slots(30, 4), 0);
  // Reading back at base 50 moves every index by 50: index 2 is C and index 3 holds the default.
  ASSERT_EQ(get_pool_config("cache", 50), 4);
  EXPECT_STREQ(get_var("diskId.52"), "C");
  EXPECT_STREQ(get_var("diskId.53"), "");
}

TEST_F(PoolFiles, EscapedValuesReadBackAsTheyWerePosted) {
  // The writer escapes "\\" and "$" so bash and PHP read them literally; the pool reader
  // takes them back, so saving and loading again changes nothing.
  ASSERT_EQ(create_pool("cache", 1), 0);
  ASSERT_EQ(get_pool_config("cache", 30), 1);
  put_var("diskIdent.30=cache");
  const char *comment = "C:\\share $HOME \\$ end\\";
  put_var("diskComment.30=%s", comment);
  // A second round saves the value that was read back, so it checks that a further save-and-load
  // changes nothing.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(update_pool_cfg(30, 0), 1);
    purge_disk_vars(0);
    ASSERT_EQ(get_pool_config("cache", 30), 1);
    put_var("diskIdent.30=cache");
    EXPECT_STREQ(get_var("diskComment.30"), comment) << "round " << round;
  }
  EXPECT_NE(file("cache").find("diskComment=\"C:\\\\share \\$HOME \\\\\\$ end\\\\\"\r\n"),
            std::string::npos);
}

TEST_F(PoolFiles, SubpoolRewriteSetsItsProfileOnlyBeforeItHasAShape) {
  ASSERT_EQ(create_pool("tank~special", 1), 0);
  ASSERT_EQ(get_pool_config("tank~special", 30), 1);
  put_var("diskIdent.30=tank~special");
  // While the subpool has no diskFsGroups yet, the rewrite sets the profile for 2 members, which
  // is mirror with width 2.
  EXPECT_EQ(update_pool_cfg(30, 2), 2);
  EXPECT_NE(file("tank~special").find("diskFsProfile=\"mirror\"\r\ndiskFsWidth=\"2\"\r\n"),
            std::string::npos);
  put_var("diskFsGroups.30=1");
  put_var("diskFsProfile.30=");
  put_var("diskFsWidth.30=1");
  // Once diskFsGroups is set, the slot's own profile and width are written as they stand.
  EXPECT_EQ(update_pool_cfg(30, 2), 2);
  EXPECT_NE(file("tank~special").find("diskFsProfile=\"\"\r\ndiskFsWidth=\"1\"\r\n"),
            std::string::npos);
}

TEST_F(PoolFiles, RewriteRefusesWhatIsNoPoolBaseSlot) {
  log_capture cap;
  ASSERT_EQ(create_pool("cache", 2), 0);
  ASSERT_EQ(get_pool_config("cache", 30), 2);
  // Makes slot 31 the member "cache2" of the pool at 30, so it has an ident but is not a base
  // slot.
  import_pool_devices("cache", 30, 2);
  slot_count = 33;
  put_var("diskIdent.32=flash");
  put_var("diskSlots.32=1");
  std::string before = file("cache");
  EXPECT_EQ(update_pool_cfg(31, 0), -1);  // the member "cache2"
  EXPECT_EQ(update_pool_cfg(32, 0), -1);  // the boot device
  EXPECT_EQ(update_pool_cfg(40, 0), -1);  // no volume at all
  EXPECT_EQ(put_pool_settings(31), -1);
  // None of the refusals touched the pool's file or created one for the member or the boot device.
  EXPECT_EQ(file("cache"), before);
  EXPECT_FALSE(exists("cache2"));
  EXPECT_FALSE(exists("flash"));
}

TEST_F(PoolFiles, SaveAllWalksPoolsEvenWhenOneClaimsNoSlots) {
  for (const char *name : {"alpha", "beta"}) ASSERT_EQ(create_pool(name, 1), 0);
  ASSERT_EQ(import_pools(30, 0), 2);
  pool_count = 2;
  // Slot 30 claims 0 slots, yet the save still reaches beta at slot 31 and writes its comment.
  put_var("diskSlots.30=0");
  put_var("diskComment.31=b");
  EXPECT_EQ(put_pool_settings_mult(30, 2), 0);
  EXPECT_NE(file("beta").find("diskComment=\"b\""), std::string::npos);
}

TEST_F(PoolFiles, RenameTakesTheSubpoolsAlong) {
  log_capture cap;
  ASSERT_EQ(create_pool("tank", 2), 0);
  ASSERT_EQ(create_pool("tank~cache", 1), 0);
  ASSERT_EQ(create_pool("other", 1), 0);
  std::string main = file("tank"), sub = file("tank~cache");
  EXPECT_EQ(rename_pool("tank", "big"), 0);
  // Both the main file and the subpool file move with their content unchanged.
  EXPECT_EQ(file("big"), main);
  EXPECT_EQ(file("big~cache"), sub);
  EXPECT_FALSE(exists("tank"));
  EXPECT_FALSE(exists("tank~cache"));

  EXPECT_EQ(rename_pool("big", "big~cache"), -1);
  // Renaming to a subpool name is refused, and the reason appears among the info lines.
  EXPECT_NE(
      std::find(cap.at(LOG_INFO).begin(), cap.at(LOG_INFO).end(), "cannot diretly rename subpool"),
      cap.at(LOG_INFO).end());
  std::string other = file("other");
  // Besides an existing target, a missing source and an invalid new name are refused too, and big
  // stays in place.
  EXPECT_EQ(rename_pool("big", "other"), -1);  // never over another pool's file
  EXPECT_EQ(file("other"), other);
  EXPECT_EQ(rename_pool("nothing", "fresh"), -1);
  EXPECT_EQ(rename_pool("big", "../disk"), -1);
  EXPECT_TRUE(exists("big"));
}

TEST_F(PoolFiles, DeleteRemovesThePoolAndItsSubpools) {
  for (const char *name : {"tank", "tank~cache", "tank~special", "tanker", "tanker~logs"})
    ASSERT_EQ(create_pool(name, 1), 0);
  write("../disk", "keep");
  // Subpools are matched at the "~" boundary, so tanker and tanker~logs survive the deletion of
  // tank.
  EXPECT_EQ(delete_pool("tank"), 0);
  for (const char *gone : {"tank", "tank~cache", "tank~special"}) EXPECT_FALSE(exists(gone));
  for (const char *kept : {"tanker", "tanker~logs"}) EXPECT_TRUE(exists(kept));
  // Deleting a subpool leaves its main pool in place.
  EXPECT_EQ(delete_pool("tanker~logs"), 0);
  EXPECT_TRUE(exists("tanker"));
  // The call returns 0, yet the file outside pools_dir is still there.
  EXPECT_EQ(delete_pool("../disk"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/disk.cfg"));
}

TEST_F(PoolFiles, ImportLoadsPoolsInVersionOrderWithTheirSubpools) {
  log_capture cap;
  ASSERT_EQ(create_pool("pool10", 1), -1);  // a digit last is no pool name
  for (const auto &[name, n] : std::vector<std::pair<const char *, int>>{
           {"tank", 2}, {"tank~cache", 2}, {"tank~special", 1}, {"fast", 1}})
    ASSERT_EQ(create_pool(name, n), 0);
  write("Bad", "diskFsType=\"xfs\"\r\n");
  write("orphan~logs", "diskFsType=\"xfs\"\r\n");
  // Rewrites fast with two members (the diskId.1 line) and a spindown delay of 15.
  write("fast", "diskSpindownDelay=\"15\"\r\ndiskId.1=\"\"\r\n");
  std::filesystem::create_directories(pools_dir + "/dir.cfg.d");
  dir.write("pools/tank.cfg.new", "left over");

  // 7 slots: fast 2, then tank 2, tank~special 1 and tank~cache 2. "Bad", the orphan subpool
  // without a main pool, the directory ending in .cfg.d and the leftover .new file are all
  // skipped.
  EXPECT_EQ(import_pools(30, 0), 7);
  const struct {
    int slot;
    const char *ident;
    const char *slots;
  } layout[] = {{30, "fast", "2"},           {31, "fast2", nullptr},    {32, "tank", "2"},
                {33, "tank2", nullptr},      {34, "tank~special", "1"}, {35, "tank~cache", "2"},
                {36, "tank~cache2", nullptr}};
  for (const auto &l : layout) {
    EXPECT_STREQ(get_var("diskIdent.%i", l.slot), l.ident) << l.slot;
    EXPECT_STREQ(get_var("diskType.%i", l.slot), "Cache") << l.slot;
    if (l.slots) {
      EXPECT_STREQ(get_var("diskSlots.%i", l.slot), l.slots) << l.slot;
    }
    EXPECT_STREQ(get_var("rdevStatus.%i", l.slot), "DISK_NP") << l.slot;
  }
  // Member slots take their pool's settings, here the spindown delay of 15.
  EXPECT_STREQ(get_var("diskSpindownDelay.31"), "15");  // members follow their pool
  // No devices yet: nothing to start and nothing that blocks the array.
  for (int base : {30, 32}) EXPECT_STREQ(get_var("diskState.%i", base), "STOPPED") << base;
  // slot_count grows from 30 by the 7 imported slots.
  EXPECT_EQ(slot_count, 37);
  auto info = cap.at(LOG_INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "skipping invalid cfg pool name: Bad"), info.end());
  // pool_count is set by hand before the lookups; member names, array names and a skipped subpool
  // give -1.
  pool_count = 7;
  EXPECT_EQ(find_pool_slot("tank"), 32);
  EXPECT_EQ(find_pool_slot("tank~cache"), 35);
  EXPECT_EQ(find_pool_slot("tank2"), -1);
  EXPECT_EQ(find_pool_slot("disk1"), -1);
  EXPECT_EQ(find_pool_slot("orphan~logs"), -1);
}

}  // namespace
