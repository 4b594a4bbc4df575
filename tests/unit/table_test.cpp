#include "state/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "log_capture.h"
#include "util/holders.h"

// GCC 12 at -O3 takes the key building below ("k" + std::to_string(i), an insert at the
// front of a temporary) for overlapping memcpy calls of 2^63 bytes (GCC bug 105651, a false
// -Wrestrict). Which of the tests it flags moves with its inlining, so it is off for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace {

char *record(const std::string &s) { return strdup(s.c_str()); }

struct table_holder {
  record_table *t = table_new();
  ~table_holder() { table_free(t); }
};

std::string dump(const record_table *t, int *written = nullptr) {
  char *buf = nullptr;
  size_t len = 0;
  unique_file f(open_memstream(&buf, &len));
  int n = dump_records(f.get(), t);
  f.close();  // the text is in buf only after the close
  if (written) *written = n;
  std::string out(buf, len);
  free(buf);
  return out;
}

// Every stored record must be reachable from its home bucket; count must match the bitmap.
void expect_matches(const record_table *t, const std::map<std::string, std::string> &ref) {
  ASSERT_EQ(t->count, ref.size());
  for (const auto &[k, v] : ref) {
    const char *got = get_record(k.c_str(), t);
    ASSERT_NE(got, nullptr) << k;
    ASSERT_EQ(v, got) << k;
  }
  uint32_t used = 0;
  for (uint32_t i = 0; i < table_size(t); i++) used += table_is_used(t, i);
  ASSERT_EQ(used, t->count);
  if (table_size(t)) {
    ASSERT_LE(t->count, table_size(t) / 2 + table_size(t) / 4);
  }
}

TEST(RecordHash, FixedBasisAndFibonacciBuckets) {
  EXPECT_EQ(hash_key(""), 0x811c9dceu);
  EXPECT_EQ(hash_key("a"), 0xef0c3a7du);
  EXPECT_EQ(hash_key("mdState"), 0xa467fae8u);
  // With 4 buckets the home bucket is the top two bits of hash * 0x9e3779b9.
  table_holder h;
  ASSERT_EQ(put_record(record("diskFsType.3=xfs"), h.t), 0);
  EXPECT_EQ(table_find(h.t, "diskFsType.3"), 2u);
}

TEST(RecordTable, EmptyTableHasNoBuckets) {
  table_holder h;
  EXPECT_EQ(table_size(h.t), 0u);
  EXPECT_EQ(table_find(h.t, "x"), 0u);
  EXPECT_EQ(table_delete(h.t, 0), 0);
  EXPECT_EQ(get_record("x", h.t), nullptr);
  EXPECT_EQ(put_record(record("x"), h.t), -1);
  EXPECT_EQ(dump(h.t), "");
}

TEST(RecordTable, GrowsAtThreeQuartersLoad) {
  table_holder h;
  const uint32_t expected_buckets[] = {4, 4, 4, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32};
  for (int i = 0; i < 13; i++) {
    ASSERT_EQ(put_record(record("k" + std::to_string(i) + "=v"), h.t), 0);
    EXPECT_EQ(table_size(h.t), expected_buckets[i]) << "after record " << i + 1;
  }
}

TEST(RecordTable, PutRecordSemanticsAndDebugLines) {
  log_capture cap;
  init_debugging("put_record");
  cap.clear();
  table_holder h;
  record_table *t = h.t;
  EXPECT_EQ(put_record(record("a=1"), t), 0);
  EXPECT_EQ(put_record(record("a=1"), t), 0);
  EXPECT_EQ(put_record(record("a=2"), t), 0);
  EXPECT_EQ(put_record(record("k=x=y"), t), 0);
  EXPECT_EQ(put_record(record("e="), t), 0);
  EXPECT_EQ(t->count, 3u);
  EXPECT_STREQ(get_record("a", t), "2");
  EXPECT_STREQ(get_record("k", t), "x=y");
  EXPECT_STREQ(get_record("e", t), "");
  EXPECT_EQ(get_record("missing", t), nullptr);
  EXPECT_EQ(put_record(record("a"), t), 0);
  EXPECT_EQ(put_record(record("a"), t), -1);
  EXPECT_EQ(get_record("a", t), nullptr);
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(cap.at(LOG_DEBUG), (std::vector<std::string>{
                                   "debug: put_record: adding a=1\n",
                                   "debug: put_record: existing a=1\n",
                                   "debug: put_record: replacing a=2\n",
                                   "debug: put_record: adding k=x=y\n",
                                   "debug: put_record: adding e=\n",
                                   "debug: put_record: deleting a",
                               }));
}

// set_record is put_record without the hand-over: the same records, the same debug lines,
// and the caller's strings never stored. (Only the bucket order may differ: put_record
// grows a table at its load limit even for a key it holds, set_record never does.)
TEST(RecordTable, SetRecordStoresAsPutRecordDoes) {
  log_capture cap;
  init_debugging("put_record");
  table_holder set, put;
  struct step {
    const char *key, *value;
  } steps[] = {{"a", "1"}, {"a", "1"}, {"a", "2"}, {"e", ""}, {"k", "x=y"}, {"e", ""}, {"e", "z"}};
  for (const auto &st : steps) {
    std::string key = st.key, value = st.value;
    ASSERT_EQ(set_record(key.data(), value.data(), set.t), 0);
    key[0] = '#';  // the table keeps its own copy
    value.assign("changed");
  }
  std::vector<std::string> set_lines = cap.at(LOG_DEBUG);
  cap.clear();
  for (const auto &st : steps)
    ASSERT_EQ(put_record(record(std::string(st.key) + "=" + st.value), put.t), 0);
  EXPECT_EQ(set_lines, cap.at(LOG_DEBUG));
  EXPECT_EQ(set_lines.size(), std::size(steps));
  auto sorted_lines = [](const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(dump(set.t)), sorted_lines(dump(put.t)));
  EXPECT_STREQ(get_record("a", set.t), "2");
  EXPECT_STREQ(get_record("e", set.t), "z");
  EXPECT_STREQ(get_record("k", set.t), "x=y");
  EXPECT_EQ(set.t->count, 3u);
}

// Values of one length that differ in any single byte are different values, and keys of one
// length that differ in any single byte are different keys, however long.
TEST(RecordTable, TextsOfOneLengthDifferingInAnyByteAreToldApart) {
  for (size_t length = 1; length <= 40; length++) {
    for (size_t at = 0; at < length; at++) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at));
      table_holder h;
      std::string a(length, 'x'), b = a;
      b[at] = 'y';
      ASSERT_EQ(set_record("v", a.c_str(), h.t), 0);
      ASSERT_EQ(set_record("v", b.c_str(), h.t), 0);
      EXPECT_EQ(get_record("v", h.t), b);
      ASSERT_EQ(put_record(record("v=" + a), h.t), 0);
      EXPECT_EQ(get_record("v", h.t), a);
      ASSERT_EQ(set_record(a.c_str(), "1", h.t), 0);
      ASSERT_EQ(set_record(b.c_str(), "2", h.t), 0);
      EXPECT_STREQ(get_record(a.c_str(), h.t), "1");
      EXPECT_STREQ(get_record(b.c_str(), h.t), "2");
      EXPECT_EQ(h.t->count, 3u);
    }
  }
}

// A secret's text is wiped before its record goes back to the heap, however it goes: a
// replaced value, a repeated one dropped, a deletion, clearing, freeing the table. Other
// records are left as they are (the check below sees them).
TEST(RecordTable, SecretRecordsAreWipedWhenFreed) {
  if (!alloc_hooks::available)
    GTEST_SKIP() << "watching freed memory needs the sanitizer allocator";
  alloc_hooks::install();
  struct release_case {
    const char *name;
    void (*release)(record_table *t);
  } cases[] = {
      {"replaced", [](record_table *t) { set_record("luksKey", "other", t); }},
      {"replaced by put_record", [](record_table *t) { put_record(strdup("luksKey=other"), t); }},
      {"written again", [](record_table *t) { put_record(strdup("luksKey=Pass-Phrase-1"), t); }},
      {"deleted", [](record_table *t) { put_record(strdup("luksKey"), t); }},
      {"cleared", [](record_table *t) { clear_records(t); }},
      {"freed with the table", [](record_table *t) { table_free(t); }},
  };
  // the check itself sees a record freed unwiped
  record_table *plain = table_new();
  ASSERT_EQ(set_record("plain", "Plain-Value-1", plain), 0);
  alloc_hooks::freed_with_watched = 0;
  alloc_hooks::watched = "Plain-Value-1";
  table_free(plain);
  alloc_hooks::watched = nullptr;
  ASSERT_EQ(alloc_hooks::freed_with_watched.load(), 1);

  for (const auto &c : cases) {
    record_table *t = table_new();
    ASSERT_EQ(set_record("luksKey", "Pass-Phrase-1", t), 0);
    ASSERT_EQ(set_record("plain", "Plain-Value-1", t), 0);
    alloc_hooks::freed_with_watched = 0;
    alloc_hooks::watched = "Pass-Phrase-1";
    c.release(t);
    alloc_hooks::watched = nullptr;
    EXPECT_EQ(alloc_hooks::freed_with_watched.load(), 0) << c.name;
    alloc_hooks::freed_with_watched = 0;
    if (std::string(c.name) != "freed with the table") table_free(t);
  }
}

TEST(RecordTable, DumpWritesEveryRecordInBucketOrder) {
  table_holder h;
  for (int i = 0; i < 20; i++) put_record(record("n" + std::to_string(i) + "=" + std::to_string(i * i)), h.t);
  int written = 0;
  std::string out = dump(h.t, &written);
  EXPECT_EQ(written, 20);
  std::string expected;
  for (uint32_t i = 0; i < table_size(h.t); i++)
    if (table_is_used(h.t, i))
      expected += std::string(h.t->buckets[i].key) + "=" + record_value(h.t->buckets[i]) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
  EXPECT_EQ(out.find("kh_size"), std::string::npos);

  h.t->count++;  // a table whose count disagrees with its bitmap says so
  EXPECT_EQ(dump(h.t), expected + "*** kh_size 21\n");
  h.t->count--;
}

// Long random runs over a small key space, so keys collide in their home buckets and
// deletions shift records across wrapped probe runs; checked against a reference map.
TEST(RecordTable, RandomRunsAgainstReferenceMap) {
  for (unsigned seed : {1u, 7u, 42u, 2024u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    table_holder h;
    std::map<std::string, std::string> ref;
    const int key_space = 1 + static_cast<int>(seed % 5) * 60;
    for (int step = 0; step < 20000; step++) {
      std::string key = "disk" + std::to_string(rng() % key_space) + "." + std::to_string(rng() % 3);
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        std::string value = std::to_string(rng() % 4);
        ASSERT_EQ(put_record(record(key + "=" + value), h.t), 0);
        ref[key] = value;
      } else {
        int expected = ref.erase(key) ? 0 : -1;
        ASSERT_EQ(put_record(record(key), h.t), expected);
      }
      if (step % 997 == 0) expect_matches(h.t, ref);
    }
    expect_matches(h.t, ref);
    // drain completely: every deletion must still find the rest
    while (!ref.empty()) {
      auto it = ref.begin();
      ASSERT_EQ(put_record(record(it->first), h.t), 0);
      ref.erase(it);
      if (ref.size() % 17 == 0) expect_matches(h.t, ref);
    }
    EXPECT_EQ(h.t->count, 0u);
  }
}

// The daemon's own writes: set_record with values of every length (written over the old
// one where it fits, reallocated where not) and delete_record, against a reference map.
TEST(RecordTable, SetAndDeleteRunsAgainstReferenceMap) {
  for (unsigned seed : {3u, 11u, 99u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    table_holder h;
    std::map<std::string, std::string> ref;
    for (int step = 0; step < 20000; step++) {
      std::string key = "rdevStatus." + std::to_string(rng() % 150);
      if (rng() % 4 != 0) {
        std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
        ASSERT_EQ(set_record(key.c_str(), value.c_str(), h.t), 0);
        ref[key] = value;
      } else {
        int expected = ref.erase(key) ? 0 : -1;
        ASSERT_EQ(delete_record(key.c_str(), h.t), expected);
      }
      if (step % 997 == 0) expect_matches(h.t, ref);
    }
    expect_matches(h.t, ref);
  }
}

TEST(RecordTable, AChangedValueThatFitsIsWrittenInPlaceAndASecretLeavesNoTrace) {
  table_holder h;
  ASSERT_EQ(set_record("luksKey", "Pass-Phrase-1", h.t), 0);
  ASSERT_EQ(set_record("mdState", "STARTED", h.t), 0);
  uint32_t i = table_find(h.t, "mdState");
  const char *before = record_value(h.t->buckets[i]);
  ASSERT_EQ(set_record("mdState", "STOPPED", h.t), 0);
  ASSERT_EQ(set_record("mdState", "NEW", h.t), 0);
  EXPECT_EQ(record_value(h.t->buckets[table_find(h.t, "mdState")]), before);
  EXPECT_STREQ(get_record("mdState", h.t), "NEW");
  // a shorter secret over a longer one: none of the old text is left in the record
  ASSERT_EQ(set_record("luksKey", "x", h.t), 0);
  const record_bucket &b = h.t->buckets[table_find(h.t, "luksKey")];
  std::string held(b.key, b.key_length + 1 + b.value_room);
  EXPECT_EQ(held.find("Phrase"), std::string::npos);
  EXPECT_EQ(held.find("ss-Ph"), std::string::npos);
  EXPECT_STREQ(get_record("luksKey", h.t), "x");
  // a longer value than the room moves to a record of its own
  std::string longer(200, 'v');
  ASSERT_EQ(set_record("mdState", longer.c_str(), h.t), 0);
  EXPECT_EQ(get_record("mdState", h.t), longer);
  EXPECT_EQ(delete_record("mdState", h.t), 0);
  EXPECT_EQ(delete_record("mdState", h.t), -1);
  EXPECT_EQ(get_record("mdState", h.t), nullptr);
}

TEST(RecordTable, AValueSetFromPartOfTheStoredOneIsCopiedWhole) {
  // A caller may pass a value read from the table itself: the old and the new value then
  // overlap, at every length the in-place copy treats on its own path.
  for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 30}) {
    table_holder h;
    std::string text;
    for (size_t i = 0; i < length + 3; i++) text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(set_record("fsProgress", text.c_str(), h.t), 0);
    // the stored value's tail, three bytes in: it fits the room and overlaps what it replaces
    const char *stored = get_record("fsProgress", h.t);
    ASSERT_EQ(set_record("fsProgress", stored + 3, h.t), 0) << length;
    EXPECT_EQ(get_record("fsProgress", h.t), text.substr(3)) << length;
    // and a value taken from the start of the stored one, shorter by its last three bytes
    stored = get_record("fsProgress", h.t);
    std::string expected(stored, length >= 3 ? length - 3 : 0);
    ASSERT_EQ(set_record_sized("fsProgress", 10, stored, expected.size(), h.t), 0) << length;
    EXPECT_EQ(get_record("fsProgress", h.t), expected) << length;
  }
}

TEST(RecordTable, ReplaceAndDeleteAllocateNothing) {
  if (!alloc_hooks::available) GTEST_SKIP() << "counting allocations needs the sanitizer allocator";
  alloc_hooks::install();
  table_holder h;
  ASSERT_EQ(set_record("rdevStatus.1", "DISK_NP_MISSING", h.t), 0);
  ASSERT_EQ(set_record("diskFsColor.1", "green-on", h.t), 0);
  alloc_hooks::count_scope counted;
  ASSERT_EQ(set_record("rdevStatus.1", "DISK_OK", h.t), 0);
  ASSERT_EQ(set_record("rdevStatus.1", "DISK_DSBL", h.t), 0);
  ASSERT_EQ(delete_record("diskFsColor.1", h.t), 0);
  EXPECT_EQ(alloc_hooks::allocations.load(), 0);
}

// Keys chosen to share one home bucket in a 16-bucket table, placed and deleted in every
// order, exercise the backward shift inside one long run.
TEST(RecordTable, CollidingRunSurvivesDeletionInAnyPosition) {
  std::vector<std::string> same_home;
  uint32_t target = 15;  // the last bucket, so the run wraps to bucket 0
  for (int i = 0; same_home.size() < 5; i++) {
    std::string k = "c" + std::to_string(i);
    if (((hash_key(k.c_str()) * 0x9e3779b9u) >> 28) == target) same_home.push_back(k);
  }
  for (size_t victim = 0; victim < same_home.size(); victim++) {
    SCOPED_TRACE(victim);
    table_holder h;
    std::map<std::string, std::string> ref;
    for (int i = 0; i < 7; i++) {  // fill to 16 buckets with unrelated keys first
      put_record(record("pad" + std::to_string(i) + "=p"), h.t);
      ref["pad" + std::to_string(i)] = "p";
    }
    for (const auto &k : same_home) {
      put_record(record(k + "=" + k), h.t);
      ref[k] = k;
    }
    ASSERT_EQ(table_size(h.t), 16u);
    ASSERT_EQ(put_record(record(same_home[victim]), h.t), 0);
    ref.erase(same_home[victim]);
    expect_matches(h.t, ref);
  }
}

// Clearing a table whose colliding run wraps from the last bucket to the first leaves
// nothing behind (LeakSanitizer sees every record freed) and a table that works again.
TEST(RecordTable, ClearRemovesEveryRecordEvenInAWrappedRun) {
  table_holder h;
  int wrapped = 0;
  for (int i = 0; wrapped < 4; i++) {
    std::string k = "w" + std::to_string(i);
    if (((hash_key(k.c_str()) * 0x9e3779b9u) >> 28) != 15) continue;
    put_record(record(k + "=v"), h.t);
    wrapped++;
  }
  for (int i = 0; i < 6; i++) put_record(record("pad" + std::to_string(i) + "=p"), h.t);
  ASSERT_EQ(table_size(h.t), 16u);
  clear_records(h.t);
  EXPECT_EQ(h.t->count, 0u);
  for (uint32_t i = 0; i < table_size(h.t); i++) EXPECT_FALSE(table_is_used(h.t, i)) << i;
  put_record(record("again=1"), h.t);
  EXPECT_STREQ(get_record("again", h.t), "1");
}

int fail_after = -1;
void *failing_calloc(size_t n, size_t s) { return fail_after-- == 0 ? nullptr : calloc(n, s); }
void *failing_realloc(void *p, size_t s) { return fail_after-- == 0 ? nullptr : realloc(p, s); }

// A write that cannot grow the table fails, leaves the table as it was and leaks nothing
// (LeakSanitizer checks the last part).
TEST(RecordTable, FailedGrowthChangesNothing) {
  for (int which : {0, 1}) {  // the bitmap allocation fails, then the bucket array's
    SCOPED_TRACE(which);
    table_holder h;
    for (int i = 0; i < 3; i++) put_record(record("k" + std::to_string(i) + "=v"), h.t);
    std::string before = dump(h.t);
    set_table_allocator({failing_calloc, failing_realloc});
    fail_after = which;
    EXPECT_EQ(put_record(record("k3=v"), h.t), -1);
    set_table_allocator({nullptr, nullptr});
    EXPECT_EQ(table_size(h.t), 4u);
    EXPECT_EQ(h.t->count, 3u);
    EXPECT_EQ(dump(h.t), before);
    EXPECT_EQ(get_record("k3", h.t), nullptr);
    // an existing key can still be replaced without growth
    EXPECT_EQ(put_record(record("k1=w"), h.t), 0);
    EXPECT_STREQ(get_record("k1", h.t), "w");
    EXPECT_EQ(put_record(record("k3=v"), h.t), 0);
    EXPECT_EQ(table_size(h.t), 8u);
  }
}

// A new secret that cannot be stored for want of memory is wiped before it is freed, as a
// stored one is.
TEST(RecordTable, SecretRefusedForWantOfMemoryIsWiped) {
  if (!alloc_hooks::available)
    GTEST_SKIP() << "watching freed memory needs the sanitizer allocator";
  alloc_hooks::install();
  struct refused_case {
    const char *name;
    int (*write)(record_table *t);
  } cases[] = {
      {"put_record", [](record_table *t) { return put_record(strdup("luksKey=Pass-Phrase-1"), t); }},
      {"set_record", [](record_table *t) { return set_record("luksKey", "Pass-Phrase-1", t); }},
  };
  for (const auto &c : cases) {
    table_holder h;
    for (int i = 0; i < 3; i++) put_record(record("k" + std::to_string(i) + "=v"), h.t);
    set_table_allocator({failing_calloc, failing_realloc});
    fail_after = 0;
    alloc_hooks::freed_with_watched = 0;
    alloc_hooks::watched = "Pass-Phrase-1";
    int rc = c.write(h.t);
    alloc_hooks::watched = nullptr;
    set_table_allocator({nullptr, nullptr});
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(get_record("luksKey", h.t), nullptr) << c.name;
    EXPECT_EQ(alloc_hooks::freed_with_watched.load(), 0) << c.name;
  }
}

}  // namespace
