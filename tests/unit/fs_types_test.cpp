#include "pools/fs_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "log_capture.h"
#include "pools/format.h"
#include "pools/pool_config.h"
#include "state/var.h"

namespace {

// Every type the daemon mounts and makes is found by its stored name, with the traits its
// volumes have always had.
TEST(FsTypes, EveryRowIsFoundByItsName) {
  struct {
    const char *name;
    fs_id id;
    fs_pool pool;
    fs_volume_id volume_id;
    bool pool_engine;
    fs_option autotrim, compression;
    const char *new_uuid;
  } rows[] = {
      {"xfs", fs_id::xfs, fs_pool::single_device, fs_volume_id::uuid, false, fs_option::attribute,
       fs_option::none, "xfs_admin -U generate"},
      {"btrfs", fs_id::btrfs, fs_pool::multi_device, fs_volume_id::uuid, false,
       fs_option::attribute, fs_option::attribute, "btrfstune -m"},
      {"zfs", fs_id::zfs, fs_pool::multi_device, fs_volume_id::guid, true, fs_option::pool_property,
       fs_option::pool_property, nullptr},
      {"reiserfs", fs_id::reiserfs, fs_pool::single_device, fs_volume_id::uuid, false,
       fs_option::none, fs_option::none, nullptr},
  };
  ASSERT_EQ(std::size(fs_types), std::size(rows));
  std::set<fs_id> ids;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const fs_type *t = fs_type_of(r.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, r.name);
    EXPECT_EQ(t->id, r.id);
    EXPECT_EQ(t->pool, r.pool);
    EXPECT_EQ(t->volume_id, r.volume_id);
    EXPECT_EQ(t->pool_engine, r.pool_engine);
    EXPECT_EQ(t->autotrim, r.autotrim);
    EXPECT_EQ(t->compression, r.compression);
    EXPECT_STREQ(t->new_uuid, r.new_uuid);
    EXPECT_TRUE(ids.insert(t->id).second) << "two rows share an id";
    EXPECT_TRUE(fs_type_names(r.name, r.id));
  }
}

// Only the exact name finds a row: an encrypted value is parsed first, and "auto", a
// detected type with no mount of ours, or a near miss is no type at all.
TEST(FsTypes, OnlyTheExactNameFindsARow) {
  for (const char *name :
       {"", "auto", "vfat", "ext4", "luks:xfs", "XFS", "xfs ", "zfs_member", "btrfs\n", "reiser"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs_type_of(name), nullptr);
  }
}

TEST(FsTypes, SlotTypeParsesItsLuksPrefix) {
  struct {
    const char *stored;  // nullptr: no diskFsType for the slot
    const char *name;    // nullptr: no row
    int encrypted;
  } cases[] = {
      {"xfs", "xfs", 0},           {"luks:btrfs", "btrfs", 1}, {"luks:zfs", "zfs", 1},
      {"reiserfs", "reiserfs", 0}, {"auto", nullptr, 0},       {"luks:auto", nullptr, 1},
      {"vfat", nullptr, 0},        {nullptr, nullptr, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    if (c.stored)
      put_var("diskFsType.7=%s", c.stored);
    else
      put_var("diskFsType.7");
    int encrypted = -1;
    const fs_type *t = disk_fs(7, &encrypted);
    if (c.name) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->name, c.name);
    } else {
      EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(encrypted, c.encrypted);
  }
}

// The loose match: the name anywhere in the stored value, as the checks before the table
// matched it.
TEST(FsTypes, StoredValueNamesItsTypeAnywhere) {
  struct {
    const char *stored;
    fs_id id;
    bool names;
  } cases[] = {
      {"zfs", fs_id::zfs, true},        {"luks:zfs", fs_id::zfs, true},
      {"btrfs", fs_id::zfs, false},     {"auto", fs_id::zfs, false},
      {"", fs_id::zfs, false},          {"luks:btrfs", fs_id::btrfs, true},
      {"xfs", fs_id::btrfs, false},     {"luks:xfs", fs_id::xfs, true},
      {"reiserfs", fs_id::xfs, false},  {"luks:reiserfs", fs_id::reiserfs, true},
      {"zfs_member", fs_id::zfs, true},  // blkid's name holds it too
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(fs_type_names(c.stored, c.id), c.names);
  }
}

// A type with no row is refused where it would reach a tool: no mkfs, no profile, a UUID's
// form for its id.
TEST(FsTypes, UnknownTypeIsRefusedByItsCallers) {
  log_capture log;
  put_var("diskIdent.3=disk3");
  put_var("diskSlots.3=1");
  put_var("diskFsType.3=ext4");
  EXPECT_EQ(mkfs_disk(3), -1);
  EXPECT_FALSE(valid_profile("ext4", ""));
  EXPECT_FALSE(valid_profile("xfs", ""));
  const char *uuid = "5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a";
  EXPECT_FALSE(valid_fs_id("zfs", uuid));
  EXPECT_TRUE(valid_fs_id("ext4", uuid));
  EXPECT_FALSE(valid_fs_id("ext4", "-h"));
}

}  // namespace
