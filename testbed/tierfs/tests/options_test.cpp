/*
 * Tests parse_options against real mount lines and a list of unusable ones. parse prepends the
 * program name, since argv[0] is skipped, and checks that success and an empty why always come
 * together.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tierfs;

namespace {

bool parse(std::vector<const char *> words, options &o) {
  words.insert(words.begin(), "tierfs");
  std::string why;
  bool ok = parse_options(static_cast<int>(words.size()), words.data(), o, why);
  EXPECT_EQ(ok, why.empty());
  return ok;
}

}  // namespace

TEST(TierfsOptions, TheMountLines) {
  options o;
  ASSERT_TRUE(parse({"/mnt/user", "-disks", "15", "-o", "default_permissions,allow_other,noatime",
                     "-o", "remember=330", "-o", "direct_io"},
                    o));
  EXPECT_EQ(o.mountpoint, "/mnt/user");
  EXPECT_EQ(o.mask, 15u);
  EXPECT_FALSE(o.foreground);
  // Each -o stays paired with its value, in command-line order.
  EXPECT_EQ(o.fuse_args, (std::vector<std::string>{"-o", "default_permissions,allow_other,noatime",
                                                   "-o", "remember=330", "-o", "direct_io"}));

  options o0;
  ASSERT_TRUE(parse({"/mnt/user0", "-disks", "14", "-o", "allow_other", "-f", "-d"}, o0));
  EXPECT_EQ(o0.mask, 14u);
  EXPECT_TRUE(o0.foreground);
  // -f is taken by tierfs itself, while -d, an unknown dash word, passes to FUSE.
  EXPECT_EQ(o0.fuse_args, (std::vector<std::string>{"-o", "allow_other", "-d"}));
}

TEST(TierfsOptions, UnusableLinesAreRefused) {
  const std::vector<std::vector<const char *>> bad = {
      {},
      {"-disks", "3"},          // no mount point
      {"/mnt/user"},            // no mask
      {"/mnt/user", "-disks"},  // mask without value
      {"/mnt/user", "-disks", ""},
      {"/mnt/user", "-disks", "x3"},
      {"/mnt/user", "-disks", "-1"},
      {"/mnt/user", "-disks", "536870912"},  // bit 29
      {"/mnt/user", "-disks", "99999999999999999999999"},
      {"/mnt/user", "-disks", "3", "-o"},
      {"/mnt/user", "-disks", "3", "/mnt/other"},
  };
  for (const auto &words : bad) {
    options o;
    EXPECT_FALSE(parse(words, o)) << (words.empty() ? "" : words.back());
  }
  options o;
  // 536870911 is 2^29 - 1, the largest mask allowed.
  EXPECT_TRUE(parse({"/mnt/user", "-disks", "536870911"}, o));  // bits 0 to 28
}
