/*
 * Checks the tierfs helpers: request buffers that hold one or two names, each with a leading slash
 * and a trailing NUL, and that refuse what does not fit; the command lines that mount /mnt/user0
 * and /mnt/user; and the filter that admits only option words as extra options.
 */
#include "shares/tierfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Tierfs, RequestBuffersHoldSlashNameNul) {
  tierfs_buffer buf;
  ASSERT_TRUE(tierfs_fill_buffer(buf, "media", nullptr));
  EXPECT_EQ(std::string(buf, 8), std::string("/media\0\0", 8));
  ASSERT_TRUE(tierfs_fill_buffer(buf, "old", "new"));
  EXPECT_EQ(std::string(buf, 10), std::string("/old\0/new\0", 10));
  const std::string long_name(258, 'x');
  // 1 + 258 + 1 is 260 bytes and fits, while one more character does not.
  EXPECT_TRUE(tierfs_fill_buffer(buf, long_name.c_str(), nullptr));  // "/" + 258 + NUL
  EXPECT_FALSE(tierfs_fill_buffer(buf, (long_name + "x").c_str(), nullptr));
  // Two names share the same room: 1 + 129 + 1 plus 1 + 128 + 1 is 261 bytes, one past what fits.
  EXPECT_FALSE(
      tierfs_fill_buffer(buf, std::string(129, 'a').c_str(), std::string(128, 'b').c_str()));
}

TEST(Tierfs, MountLines) {
  EXPECT_EQ(tierfs_user0_line(14, ""),
            "/usr/libexec/zarvo/tierfs /mnt/user0 -disks 14 -o "
            "default_permissions,allow_other,noatime ");
  // The user line adds -o remember= with the given value before the extra options; the user0 line
  // keeps its trailing blank when the extra text is empty.
  EXPECT_EQ(tierfs_user_line(15, "0", "-o direct_io"),
            "/usr/libexec/zarvo/tierfs /mnt/user -disks 15 -o "
            "default_permissions,allow_other,noatime -o remember=0 -o direct_io");
}

TEST(Tierfs, ExtraOptionsAreOptionWordsOnly) {
  for (const char *ok : {"", "-o direct_io", "-o max_read=131072,kernel_cache", "-o a:b/c+d"})
    EXPECT_TRUE(tierfs_extra_ok(ok)) << ok;
  for (const char *bad : {"-o x; rm -rf /", "$(reboot)", "a`b`", "a'b", "a\nb", "a|b", "a&b"})
    EXPECT_FALSE(tierfs_extra_ok(bad)) << bad;
}

}  // namespace
