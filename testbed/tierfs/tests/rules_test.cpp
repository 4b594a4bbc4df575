/*
 * Table tests of the pure rules: disk lists, floors, the settings file, tier plans, the three
 * allocators, split levels and share names. Each failing row prints its input.
 */
#include "rules.h"

#include <gtest/gtest.h>

using namespace tierfs;

TEST(TierfsRules, DiskLists) {
  // "disk1,disk3-5" is bits 1, 3, 4 and 5; "disk27-29" is dropped whole because 29 is past
  // max_disk, leaving only disk2; a space separates as well as a comma, since only "disk" is
  // searched for.
  const struct {
    const char *list;
    uint64_t mask;
  } cases[] = {
      {"", 0},
      {"disk1,disk3-5", 0b111010},
      {"disk3-5,disk7", 0b10111000},
      {"disk5-3", 0},
      {"disk0", 0},
      {"disk29", 0},
      {"disk28", uint64_t{1} << 28},
      {"disk27-29,disk2", 0b100},
      {"cache,disk2 disk10", (1u << 2) | (1u << 10)},
      {"disks,disk", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(disk_list_mask(c.list), c.mask) << c.list;
}

TEST(TierfsRules, Floors) {
  // A bare number is KiB; "1.5G" fails because "." begins the unit text; "-1" has no leading
  // digit.
  const struct {
    const char *text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"0", true, 0},
      {"2000000", true, 2000000ull << 10},
      {"500M", true, 500ull << 20},
      {"10GB", true, 10ull << 30},
      {"1TIB", true, 1ull << 40},
      {"64k", true, 64ull << 10},
      {"", false, 0},
      {"G", false, 0},
      {"1.5G", false, 0},
      {"-1", false, 0},
      {"5X", false, 0},
  };
  for (const auto &c : cases) {
    // b starts at a marker value, and only successful parses have their result checked.
    uint64_t b = 12345;
    EXPECT_EQ(parse_floor(c.text, b), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.bytes) << c.text;
    }
  }
}

TEST(TierfsRules, SettingsFile) {
  // The comment's quoted "#" stays in its value; include disk1,disk3-4 gives 0b11010 and exclude
  // disk4 gives 0b10000, each mask kept as written rather than combined.
  settings s = parse_settings(
      "# Generated settings:\r\n"
      "shareComment=\"a # b\"\r\n"
      "shareInclude=\"disk1,disk3-4\"\r\n"
      "shareExclude=\"disk4\"\r\n"
      "shareUseCache=\"yes\"\r\n"
      "shareCachePool=\"cache\"\r\n"
      "shareCachePool2=\"\"\r\n"
      "shareAllocator=\"mostfree\"\r\n"
      "shareSplitLevel=\"2\"\r\n"
      "shareFloor=\"1G\"\r\n"
      "shareUseCache=\"only\"\r\n");  // the later line wins
  EXPECT_EQ(s.include, 0b11010u);
  EXPECT_EQ(s.exclude, 0b10000u);
  EXPECT_EQ(s.use_cache, "only");
  EXPECT_EQ(s.pool, "cache");
  EXPECT_EQ(s.pool2, "");
  EXPECT_EQ(s.allocator, allocator_kind::mostfree);
  EXPECT_EQ(s.split_level, 2);
  EXPECT_EQ(s.floor, 1ull << 30);

  // Missing file, missing keys or unreadable values: the defaults.
  settings d = parse_settings("shareAllocator=odd\nshareSplitLevel=\"x\"\nshareFloor=\"lots\"\n");
  EXPECT_EQ(d.include, 0u);
  EXPECT_EQ(d.use_cache, "no");
  // "odd" falls back to highwater, "x" gives split level -1 and "lots" a floor of 0.
  EXPECT_EQ(d.allocator, allocator_kind::highwater);
  EXPECT_EQ(d.split_level, -1);
  EXPECT_EQ(d.floor, 0u);
  // 0 is a real level, distinct from the -1 default.
  EXPECT_EQ(parse_settings("shareSplitLevel=0\n").split_level, 0);
}

TEST(TierfsRules, Tiers) {
  tier array{true, ""}, cache{false, "cache"}, fast{false, "fast"};
  const struct {
    const char *use;
    const char *pool;
    const char *pool2;
    std::vector<tier> tiers;
  } cases[] = {
      {"no", "cache", "", {array}},
      {"yes", "cache", "", {cache, array}},
      {"prefer", "cache", "", {cache, array}},
      {"yes", "cache", "fast", {cache, fast}},
      {"only", "cache", "fast", {cache}},
      {"yes", "", "", {array}},
      {"only", "", "", {array}},
      {"bogus", "cache", "", {array}},
  };
  // The "only" row with no pool falls back to the array, as does any unknown use value.
  for (const auto &c : cases) {
    settings s;
    s.use_cache = c.use;
    s.pool = c.pool;
    s.pool2 = c.pool2;
    EXPECT_EQ(plan_tiers(s), c.tiers) << c.use << " " << c.pool << " " << c.pool2;
  }
}

TEST(TierfsRules, Allocators) {
  constexpr uint64_t G = 1ull << 30;
  // disk1 10G with 3G free, disk2 10G with 6G free, disk3 4G with 4G free
  std::vector<space> vols = {{3 * G, 10 * G}, {6 * G, 10 * G}, {4 * G, 4 * G}};
  // fillup takes index 0 at floor 0; at floor 3G, disk1's 3G free is not above it, so index 1.
  EXPECT_EQ(allocate(allocator_kind::fillup, vols, 0), 0);
  EXPECT_EQ(allocate(allocator_kind::fillup, vols, 3 * G), 1);  // disk1 is at the floor
  EXPECT_EQ(allocate(allocator_kind::mostfree, vols, 0), 1);
  // highwater: mark 5G, disk2 is above it; once disk2 is below, the mark halves to 2.5G
  // and disk1 comes first again.
  EXPECT_EQ(allocate(allocator_kind::highwater, vols, 0), 1);
  vols[1].free = 2 * G;
  EXPECT_EQ(allocate(allocator_kind::highwater, vols, 0), 0);
  // mostfree now picks disk3 with 4G.
  EXPECT_EQ(allocate(allocator_kind::mostfree, vols, 0), 2);
  // Nothing above the floor: no choice.
  for (allocator_kind a :
       {allocator_kind::highwater, allocator_kind::fillup, allocator_kind::mostfree}) {
    // 8G is above every free figure; an empty list and a full disk also give -1.
    EXPECT_EQ(allocate(a, vols, 8 * G), -1);
    EXPECT_EQ(allocate(a, {}, 0), -1);
    EXPECT_EQ(allocate(a, {{0, 10 * G}}, 0), -1);  // full
  }
}

TEST(TierfsRules, SplitLevelsAndNames) {
  EXPECT_EQ(parse_split_level(""), -1);
  EXPECT_EQ(parse_split_level("0"), 0);
  EXPECT_EQ(parse_split_level(" 3 "), 3);
  EXPECT_EQ(parse_split_level("3a"), -1);
  for (const char *bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(valid_component(bad)) << bad;
  // "..." and "a b" pass: only the exact dot entries, slashes and NUL are refused.
  for (const char *good : {"media", "...", "a b", "x.cfg"}) EXPECT_TRUE(valid_component(good));
}
