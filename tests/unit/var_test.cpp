/*
 * Tests the variable store: printf-style writes of name=value records, reads, deletes, the cut on
 * long names, fatal lookups of required variables, the action table, slot helpers built on stored
 * variables, the boot-device guard and the bound on names added by posts. All tests work on one
 * global store, and several set globals such as slot_count or pool_first directly before calling
 * the helpers. Fatal paths are checked with death tests after log lines are routed to stderr
 * through stderr_sink.
 */
#include "state/var.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "log_capture.h"

namespace {

// Death tests need the fatal line where gtest can match it: the child's stderr.
void stderr_sink(int, const char *line) { fprintf(stderr, "%s\n", line); }

// A format with '=' stores a value, an empty one included, which reads back as "" rather than
// nullptr; a format without '=' deletes and returns -1 when nothing was there.
TEST(Variables, SetReadDeleteAndEmptyValues) {
  EXPECT_EQ(put_var("a=%d", 1), 0);
  EXPECT_STREQ(get_var("a"), "1");
  EXPECT_EQ(put_var("e="), 0);
  ASSERT_NE(get_var("e"), nullptr);
  EXPECT_STREQ(get_var("e"), "");
  EXPECT_EQ(put_var("diskFsType.%i=%s", 3, "luks:xfs"), 0);
  EXPECT_STREQ(get_var("diskFsType.%i", 3), "luks:xfs");
  EXPECT_EQ(put_var("a"), 0);
  EXPECT_EQ(get_var("a"), nullptr);
  EXPECT_EQ(put_var("a"), -1);
}

// The status refresh writes mostly what is stored, every second: that must cost the heap
// nothing, whatever the variable (indexed, empty, a secret, a value holding '=', a long one).
TEST(Variables, WritingTheStoredValueAgainAllocatesNothing) {
  // Allocation counting depends on hooks in the allocator, so without them the test is skipped
  // instead of failing.
  if (!alloc_hooks::available) GTEST_SKIP() << "counting allocations needs the sanitizer allocator";
  const std::string long_value(900, 'v');
  struct write_case {
    const char *name;
    std::string value;
  } cases[] = {
      {"rdevStatus.3", "DISK_OK"}, {"mdResyncPos", "0"},    {"fsProgress", ""},
      {"luksKey", "s3cret pass"},  {"shareInclude", "a=b"}, {"reservedNames", long_value},
  };
  for (const auto &c : cases) {
    // The first write creates the record; only the three rewrites below are counted.
    ASSERT_EQ(put_var("%s=%s", c.name, c.value.c_str()), 0) << c.name;
    {
      alloc_hooks::count_scope count;
      for (int i = 0; i < 3; i++) EXPECT_EQ(put_var("%s=%s", c.name, c.value.c_str()), 0) << c.name;
      EXPECT_EQ(count.allocations_so_far(), 0) << c.name;
    }
    EXPECT_EQ(get_var("%s", c.name), c.value) << c.name;
  }
  // the counter sees the heap: a changed value longer than the record's room is a new record
  const std::string longer(64, 'd');
  alloc_hooks::count_scope count;
  // 64 characters are longer than the DISK_OK record, so a count above zero shows the counter does
  // see heap use.
  ASSERT_EQ(put_var("rdevStatus.3=%s", longer.c_str()), 0);
  EXPECT_GT(count.allocations_so_far(), 0);
  EXPECT_EQ(get_var("rdevStatus.3"), longer);
}

// put_var writes plain formats itself: what it stores is what snprintf writes, for every
// conversion it takes and for those it leaves to the C library.
TEST(Variables, FormattedAsTheCLibraryFormats) {
  // The volatile static hides the null from compile-time format checks, so put_var must store
  // whatever snprintf writes for %s with a null pointer.
  static const char *volatile null_holder = nullptr;  // unseen by the format checks
  const char *null_text = null_holder;
  char expected[512];
  // Compares the stored value with the text after the first '=' in expected, so each name argument
  // must be what the format expands to before '='.
  auto check = [&](int rc, const char *name) {
    ASSERT_EQ(rc, 0) << expected;
    EXPECT_STREQ(get_var("%s", name), strchr(expected, '=') + 1) << expected;
  };
// Formats the same arguments once through snprintf and once through put_var, then compares the two
// results.
#define SAME(name, fmt, ...)                                       \
  do {                                                             \
    snprintf(expected, sizeof expected, fmt, __VA_ARGS__);          \
    check(put_var(fmt, __VA_ARGS__), name);                        \
  } while (0)
  SAME("a", "a=%s", "DISK_OK");
  SAME("a", "a=%s", "");
  SAME("rdevStatus.3", "rdevStatus.%i=%s", 3, "DISK_NP");
  SAME("d", "%s=%d", "d", INT_MIN);
  SAME("d", "%s=%i", "d", INT_MAX);
  SAME("d", "%s=%d", "d", 0);
  SAME("d", "%s=%d", "d", -7);
  SAME("u", "u=%u", UINT_MAX);
  SAME("l", "l=%ld", LONG_MIN);
  SAME("l", "l=%li", -1L);
  SAME("l", "l=%lu", ULONG_MAX);
  SAME("ll", "ll=%lld", LLONG_MIN);
  SAME("ll", "ll=%lli", LLONG_MAX);
  SAME("ll", "ll=%llu", ULLONG_MAX);
  SAME("z", "z=%zu", SIZE_MAX);
  SAME("p", "p=%d%%", 50);
  SAME("p", "p=%%%s%%", "x");
  SAME("m", "m=%s:%d,%s", "a", 1, "b");
  SAME("w", "w=%5d|%-3s|%.2s", 42, "x", "abc");
  SAME("x", "x=%x %o %c", 255u, 8u, 'q');
  SAME("n", "n=%s", null_text);
  SAME("zd", "zd=%zd", static_cast<ssize_t>(-3));
  SAME("h", "h=%hd", static_cast<short>(-3));
  SAME("f", "f=%.1f", 2.25);
#undef SAME
  // a text at the edge of the stack buffer, and past it, whole
  for (size_t len : {1020u, 1021u, 1022u, 1023u, 1024u, 1030u}) {
    // Each length is written once plainly and once followed by a %d conversion, so the text and
    // what comes after it must both survive as the formatted string crosses the edge.
    std::string value(len, 'v');
    ASSERT_EQ(put_var("e=%s", value.c_str()), 0);
    EXPECT_EQ(get_var("e"), value) << len;
    ASSERT_EQ(put_var("e=%s%d", value.c_str(), 12345), 0);
    EXPECT_EQ(get_var("e"), value + "12345") << len;
  }
}

// A text longer than put_var formats on the stack is stored, replaced and kept the same.
TEST(Variables, LongTextsAreStoredWhole) {
  std::string first(5000, 'a'), second(5000, 'b');
  // The first text is written twice and then replaced by the second, so an equal rewrite and a
  // change are both checked on a long record.
  for (const std::string *v : {&first, &first, &second}) {
    ASSERT_EQ(put_var("long=%s", v->c_str()), 0);
    EXPECT_EQ(get_var("long"), *v);
  }
  std::string name(2000, 'n');
  ASSERT_EQ(put_var("%s=x", name.c_str()), 0);
  // Deleting by the same long name finds the record, since the name is cut the same way on both
  // writes; a second delete then returns -1.
  EXPECT_EQ(put_var("%s", name.c_str()), 0);  // a long name alone deletes
  EXPECT_EQ(put_var("%s", name.c_str()), -1);
}

TEST(Variables, NamesAreCutAt259Characters) {
  // The stored name keeps 259 characters, so a lookup with any tail after them finds the record,
  // while one dropping the first character does not.
  std::string name(259, 'n');
  ASSERT_EQ(put_var("%s=kept", name.c_str()), 0);
  std::string longer = name + "tail that is never looked at";
  EXPECT_STREQ(get_var("%s", longer.c_str()), "kept");
  EXPECT_STREQ(NEED_VAR("%s", longer.c_str()), "kept");
  EXPECT_EQ(get_var("%s", name.substr(1).c_str()), nullptr);
}

TEST(Variables, MissingRequiredVariableEndsTheProcess) {
  set_log_sink(stderr_sink);
  // need_var prints its first argument, the number and the formatted name, then exits with status
  // 1; the pattern must match that whole line.
  EXPECT_EXIT(need_var("disk_idx", 77, "diskIdent.%i", 3), testing::ExitedWithCode(1),
              "^disk_idx 77 diskIdent.3 not found\n$");
}

// The two handlers return different values so each lookup can be told apart.
int action_a(const char *, const char *) { return 7; }
int action_b(const char *, const char *) { return 8; }

TEST(Actions, RegisteredHandlersAreFoundByName) {
  register_action("cmdStart", action_a);
  register_action("dump", action_b);
  ASSERT_EQ(find_action("cmdStart"), &action_a);
  EXPECT_EQ(find_action("cmdStart")("cmdStart", "Start"), 7);
  EXPECT_EQ(find_action("dump"), &action_b);
  // Action names match with case, so cmdstart finds nothing.
  EXPECT_EQ(find_action("cmdstart"), nullptr);
  EXPECT_EQ(find_action("x"), nullptr);
  EXPECT_EQ(get_var("cmdStart"), nullptr);  // actions live in their own table
}

TEST(SlotVariables, PurgeRemovesSlotVariablesFromTheFirstSlotOn) {
  log_capture cap;
  // Slot variables are those ending in a numeric index (disk.x.4 included); names without one,
  // such as diskIdent.x or mdState, and shareName.5 are kept.
  const char *removed[] = {"diskFsType.3", "rdevName.12", "diskIdent.30", "disk.x.4"};
  const char *kept[] = {"diskFsType.2", "diskCount", "rdevs", "shareName.5", "mdState",
                        "rdevStatus.0", "diskIdent.x"};
  for (const char *k : removed) put_var("%s=v", k);
  for (const char *k : kept) put_var("%s=v", k);
  // enough records to grow the table, so removals shift records across buckets
  for (int i = 0; i < 40; i++) put_var("rdevSize.%i=%i", i, i);
  init_debugging("purge_disk_vars");
  cap.clear();
  // purge_disk_vars(3) removes each slot variable whose index is 3 or more.
  purge_disk_vars(3);
  for (const char *k : removed) EXPECT_EQ(get_var("%s", k), nullptr) << k;
  for (const char *k : kept) EXPECT_NE(get_var("%s", k), nullptr) << k;
  for (int i = 0; i < 40; i++) EXPECT_EQ(get_var("rdevSize.%i", i) != nullptr, i < 3) << i;
  // init_debugging turns on debug lines for purge_disk_vars, and clearing cap before the call
  // leaves only the purge's own lines.
  std::vector<std::string> lines = cap.at(LOG_DEBUG);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "debug: purge_disk_vars: purging disk vars");
  // One header, then one line for each removed record: the 4 named ones and rdevSize.3 to
  // rdevSize.39, which is 37.
  EXPECT_EQ(lines.size(), 1 + 4 + 37u);
  for (size_t i = 1; i < lines.size(); i++)
    EXPECT_EQ(lines[i].rfind("debug: purge_disk_vars: removing ", 0), 0u) << lines[i];
}

TEST(SlotVariables, ReservedNames) {
  // put_reservedNames stores one comma list, and is_reserved_name matches its entries exactly and
  // with case.
  put_reservedNames();
  std::string expected =
      "flash,boot,user,user0,dev,remotes,RecycleBin,rootshare,disks,addons,mirror,raidz,"
      "raidz1,raidz2,raidz3,draid,spare,log,disk,parity,parity2,parity3,diskP,diskQ,diskR";
  // disk0 to disk31 close the list; disk32 is not reserved.
  for (int i = 0; i <= 31; i++) expected += ",disk" + std::to_string(i);
  EXPECT_EQ(get_var("reservedNames"), expected);
  for (const char *n : {"flash", "RecycleBin", "disk0", "disk31", "diskR"})
    EXPECT_EQ(is_reserved_name(n), 1) << n;
  for (const char *n : {"Flash", "disk32", "media", "", "recyclebin"})
    EXPECT_EQ(is_reserved_name(n), 0) << n;
}

TEST(SlotVariables, ConfiguredSlots) {
  struct slots_case {
    const char *array_slots;
    std::vector<int> yes, no;
  };
  // Slots 0 and 29 and those from 30 on are always configured; data slots run from 1 to N - 2, so
  // "5" configures 1 to 3 and "0" or "1" configures none.
  const slots_case cases[] = {
      {"0", {0, 29, 30, 31, 40}, {1, 2, 28}},
      {"1", {0, 29, 30, 35}, {1, 5, 28}},
      {"5", {0, 1, 2, 3, 29, 30}, {4, 5, 28}},
      {"30", {0, 27, 28, 29, 30}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.array_slots);
    put_var("SYS_ARRAY_SLOTS=%s", c.array_slots);
    for (int s : c.yes) EXPECT_EQ(is_configured_slot(s), 1) << s;
    for (int s : c.no) EXPECT_EQ(is_configured_slot(s), 0) << s;
  }
}

TEST(SlotVariables, SlotKinds) {
  // Pools take slots 30 to 32, flash takes 33, and 34 slots in all.
  pool_first = 30;
  pool_count = 3;
  flash_first = 33;
  flash_count = 1;
  slot_count = 34;
  // Slot 31 is a file-system slot because it has diskFsType, while 32 has only a profile; flash
  // slot 33 is not counted though it has a type.
  put_var("diskFsType.31=btrfs");
  put_var("diskFsProfile.32=raid1");
  put_var("diskFsType.33=vfat");
  // Parity is slots 0 and 29, data is 1 to 28, and the array is 0 to 29.
  EXPECT_TRUE(is_parity_slot(0) && is_parity_slot(29) && !is_parity_slot(1));
  EXPECT_TRUE(is_data_slot(1) && is_data_slot(28) && !is_data_slot(0) && !is_data_slot(29));
  EXPECT_TRUE(is_array_slot(0) && is_array_slot(29) && !is_array_slot(30) && !is_array_slot(-1));
  EXPECT_TRUE(is_pool_slot(30) && is_pool_slot(32) && !is_pool_slot(29) && !is_pool_slot(33));
  EXPECT_TRUE(is_flash_slot(33) && !is_flash_slot(32) && !is_flash_slot(34));
  EXPECT_TRUE(is_fs_slot(31) && !is_fs_slot(32) && !is_fs_slot(33));
  EXPECT_TRUE(is_profile_slot(32) && !is_profile_slot(31) && !is_profile_slot(30));
}

TEST(SlotVariables, FindingSlotsByName) {
  slot_count = 4;
  flash_first = 3;
  const char *idents[] = {"parity", "disk1", "cache~fast", "flash"};
  for (int i = 0; i < 4; i++) put_var("diskIdent.%i=%s", i, idents[i]);
  // disk_idx returns the slot whose diskIdent.N equals the name, or -1 when none does.
  EXPECT_EQ(disk_idx("disk1"), 1);
  EXPECT_EQ(disk_idx("disk2"), -1);
  int slot = -1;
  EXPECT_EQ(find_disk_idx("parity", &slot), 1);
  EXPECT_EQ(slot, 0);
  // When nothing is found, find_disk_idx returns 0 and leaves slot as it was; a null slot pointer
  // is accepted.
  EXPECT_EQ(find_disk_idx("nope", &slot), 0);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(find_disk_idx("disk1", nullptr), 1);
  // The pool name and the subpool name are joined with '~' to match the stored ident cache~fast.
  EXPECT_EQ(subpool_idx("cache", "fast"), 2);
  EXPECT_EQ(disk_mountdir(1), "/mnt/disk1");
  // Slot 3 is the flash slot and mounts at /boot instead of under /mnt.
  EXPECT_EQ(disk_mountdir(3), "/boot");
}

TEST(SlotVariables, FileSystemTypes) {
  struct fs_case {
    const char *value;
    int found;
    const char *type;
    int encrypted;
  };
  // A luks: prefix sets the encrypted flag and is removed from the type, leaving "" for bare
  // "luks:"; a missing variable returns 0, and the outputs are not checked then.
  const fs_case cases[] = {
      {"luks:btrfs", 1, "btrfs", 1}, {"xfs", 1, "xfs", 0}, {"auto", 1, "auto", 0},
      {"luks:", 1, "", 1},           {nullptr, 0, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    if (c.value)
      put_var("diskFsType.5=%s", c.value);
    else
      put_var("diskFsType.5");
    std::string type;
    int encrypted = -1;
    EXPECT_EQ(disk_fs_type(5, &type, &encrypted), c.found);
    if (c.found) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(encrypted, c.encrypted);
    }
  }
}

TEST(SlotVariables, ArrayStateAndCopies) {
  put_var("mdState=STOPPED");
  EXPECT_EQ(array_started(), 0);
  put_var("mdState=STARTED");
  EXPECT_EQ(array_started(), 1);
  EXPECT_EQ(copy_running(), 0);
  copy_thread_running[1] = true;
  // copy_running reports 1 once an entry of copy_thread_running is set, here index 1.
  EXPECT_EQ(copy_running(), 1);
  // Reset so later tests see no copy running.
  copy_thread_running[1] = false;
}

TEST(Devices, PartitionSuffix) {
  const std::pair<const char *, const char *> cases[] = {
      {"sda", "1"}, {"sdaa", "1"}, {"mmcblk0", "p1"}, {"nvme0n1", "p1"}, {"loop7", "p1"}};
  // In these cases a name ending in a digit takes "p1" and any other name takes "1".
  for (const auto &[dev, suffix] : cases) EXPECT_STREQ(partition_suffix(dev), suffix) << dev;
}

TEST(Devices, DangerGuardsTheBootDevice) {
  set_log_sink(stderr_sink);
  // danger returns the target unless it is the boot device or its first partition as
  // partition_suffix would name it: sda2, sdaa and nvme0n11 pass.
  put_var("flashDevice=sda");
  for (const char *ok : {"sdb", "sda2", "sdaa", "sdb1", "nvme0n1"}) EXPECT_STREQ(danger(ok), ok);
  for (const char *bad : {"sda", "sda1"})
    EXPECT_EXIT(danger(bad), testing::ExitedWithCode(1),
                "^BUG: invalid target: " + std::string(bad) + "\n$");
  put_var("flashDevice=nvme0n1");
  EXPECT_STREQ(danger("nvme0n1p2"), "nvme0n1p2");
  EXPECT_STREQ(danger("nvme0n11"), "nvme0n11");
  EXPECT_EXIT(danger("nvme0n1p1"), testing::ExitedWithCode(1), "BUG: invalid target: nvme0n1p1");
}

TEST(Devices, DangerWithoutBootDeviceIsABrokenInvariant) {
  set_log_sink(stderr_sink);
  // Without flashDevice the guard cannot decide, so it exits through the required-variable path,
  // with a number in the message.
  EXPECT_EXIT(danger("sdb"), testing::ExitedWithCode(1), "^danger [0-9]+ flashDevice not found\n$");
}

}  // namespace

namespace {

// Posts can add names without a token: what they add stays bounded, oldest first out, and
// a name the daemon itself wrote is the daemon's from then on.
TEST(PostedVars, WhatPostsAddIsBounded) {
  // in two steps: GCC 12's -O3 warns falsely on "p" + string
  auto name = [](const char *prefix, size_t i) {
    std::string n = prefix;
    n += std::to_string(i);
    return n;
  };
  // Starts from an empty table so that var.count and posted_var_count measure only what this test
  // adds.
  clear_records(&var);
  put_var("daemonOwn=1");
  uint32_t base = var.count;
  int dropped = 0;
  // Once max_posted_names posted names are held, each new one pushes out the oldest and counts 1,
  // so 3 × max writes drop 2 × max.
  for (size_t i = 0; i < 3 * max_posted_names; i++)
    dropped += put_posted_var(name("p", i).c_str(), "v");
  EXPECT_EQ(posted_var_count(), max_posted_names);
  EXPECT_EQ(var.count, base + max_posted_names);
  EXPECT_EQ(dropped, static_cast<int>(2 * max_posted_names));
  EXPECT_EQ(get_var("p0"), nullptr);  // the oldest went first
  EXPECT_STREQ(get_var("p%zu", 3 * max_posted_names - 1), "v");
  // overwriting the daemon's own variable adds nothing to count
  EXPECT_EQ(put_posted_var("daemonOwn", "2"), 0);
  EXPECT_STREQ(get_var("daemonOwn"), "2");
  EXPECT_EQ(posted_var_count(), max_posted_names);
  // once the daemon writes a posted name it is no longer the posts' to drop
  std::string kept = name("p", 2 * max_posted_names);
  // A daemon write takes the name out of the posted set, so the 2 × max new q names push out other
  // names but not this one.
  put_var("%s=mine", kept.c_str());
  for (size_t i = 0; i < 2 * max_posted_names; i++) put_posted_var(name("q", i).c_str(), "v");
  EXPECT_STREQ(get_var("%s", kept.c_str()), "mine");
  EXPECT_STREQ(get_var("daemonOwn"), "2");
  // the bytes are bounded too: large values push out more names
  std::string big(64 * 1024, 'b');
  // Sixty-four values of 64 KiB each exceed the byte bound long before the name bound, so names
  // are pushed out by size.
  for (int i = 0; i < 64; i++) put_posted_var(("big" + std::to_string(i)).c_str(), big.c_str());
  size_t held = 0;
  for (uint32_t i = 0; i < table_size(&var); i++)
    if (table_is_used(&var, i)) held += strlen(var.buckets[i].key) + strlen(record_value(var.buckets[i])) + 2;
  EXPECT_LE(held, max_posted_bytes + 4096);
}

}  // namespace
