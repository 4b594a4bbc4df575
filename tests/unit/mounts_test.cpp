// The mount table reader that start-up uses to take mounted volumes over (util/mounts.cpp).
#include "util/mounts.h"

#include <gtest/gtest.h>

namespace {

TEST(Mounts, TheLastMountAtAPathCountsWithTheKernelsEscapesUndone) {
  const std::string table =
      "/dev/md1p1 /mnt/disk1 xfs rw,noatime 0 0\n"
      "/dev/sdd1 /mnt/cache btrfs rw 0 0\n"
      "tank /mnt/tank zfs rw 0 0\n"
      "tierfs /mnt/user fuse.tierfs rw 0 0\n"
      "/dev/sdg1 /mnt/my\\040pool xfs rw 0 0\n"
      "/dev/disk/by-label/a\\040b /mnt/labelled xfs rw 0 0\n"
      "tmpfs /mnt/disk1 tmpfs rw 0 0\n"  // mounted over the disk: that is what a path shows
      "broken line\n";
  struct {
    const char *dir, *type, *source;
  } cases[] = {{"/mnt/disk1", "tmpfs", "tmpfs"},
               {"/mnt/cache", "btrfs", "/dev/sdd1"},
               {"/mnt/tank", "zfs", "tank"},
               {"/mnt/user", "fuse.tierfs", "tierfs"},
               {"/mnt/my pool", "xfs", "/dev/sdg1"},
               {"/mnt/labelled", "xfs", "/dev/disk/by-label/a b"},
               {"/mnt/my\\040pool", "", ""},
               {"/mnt/user0", "", ""},
               {"/mnt", "", ""},
               {"/mnt/disk", "", ""}};
  for (const auto &c : cases) {
    EXPECT_EQ(mounted_type_in(table, c.dir), c.type) << c.dir;
    EXPECT_EQ(mounted_source_in(table, c.dir), c.source) << c.dir;
  }
}

TEST(Mounts, RootIsAlwaysMounted) { EXPECT_FALSE(mounted_type("/").empty()); }

}  // namespace
