// The I/O engine over members that are plain files: what is written through an array
// device is on its member, P and Q match it, and a lost member reads back from parity.
#include "array.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gf.h"
#include "util/holders.h"

using namespace mdsim;

namespace {

// Each member file has 4096 bytes ahead of its partition, so partition offsets are exercised while
// the partition stays 4096-aligned.
constexpr uint64_t partition_offset = 4096;  // partition start inside each member file

// The fixture drives the process-wide array(): SetUp opens P, Q and three data slots of different
// sizes on fresh files, records them ok and marks the array started, and TearDown returns every
// shared field to its default so tests do not see each other's state.
class ArrayIo : public testing::Test {
 protected:
  std::string dir;
  // Zero-filled at first, as the ftruncate'd files read as zeros.
  std::vector<uint8_t> data[slot_total];  // what each data slot should hold
  // Fixed seed, so the written bytes repeat between runs.
  std::mt19937 rng{42};

  void SetUp() override {
    std::string tmpl = "/tmp/mdsim-array-" + std::string(6, 'X');  // mkdtemp's pattern
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    md_array &a = array();
    a.sb_path = dir + "/super.dat";
    a.sb = superblock();
    // sizes in KiB: parities cover the largest data slot; data slots differ in size
    add(0, "P", 2048);
    add(29, "Q", 2048);
    add(1, "D1", 1024);
    add(2, "D2", 2048);
    add(3, "D3", 1536);
    a.started = true;
    apply_runtime();
  }

  void TearDown() override {
    md_array &a = array();
    for (auto &m : a.members) member_close(m);
    a.imports = slot_imports();
    a.sb = superblock();
    a.started = false;
    apply_runtime();
    a.tuning = md_tuning();
    system(("rm -rf " + dir).c_str());
  }

  std::string file(int slot) { return dir + "/m" + std::to_string(slot); }

  // The slot is written into sb as ok directly, without plan_start. Called again for a slot, it
  // truncates the file back to zeros and resets the slot's expected data.
  void add(int slot, const char *id, uint64_t kib) {
    md_array &a = array();
    unique_fd fd(open(file(slot).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(partition_offset + kib * 1024)), 0);
    fd.reset();
    slot_import imp;
    imp.present = true;
    imp.name = "m" + std::to_string(slot);
    imp.size_kib = kib;
    imp.id = id;
    a.imports[slot] = imp;
    ASSERT_EQ(member_open(file(slot), partition_offset, kib * 1024, a.members[slot]), 0);
    a.sb.slot[slot] = sb_slot{id, kib, slot_state::ok};
    if (!is_parity(slot)) data[slot].assign(kib * 1024, 0);
  }

  // Reads the partition straight from the member file, bypassing the array, so the comparison sees
  // what reached that disk.
  std::vector<uint8_t> on_member(int slot) {
    const member &m = array().members[slot];
    std::vector<uint8_t> out(m.size);
    EXPECT_EQ(pread(m.fd.get(), out.data(), out.size(), static_cast<off_t>(m.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }

  // off + len must stay within the slot's size, since the copy into data is unchecked.
  void write(int slot, uint64_t off, size_t len) {
    std::vector<uint8_t> buf(len);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(array_write(slot, array().generation, off, buf.data(), len), long(len));
    std::copy(buf.begin(), buf.end(), data[slot].begin() + off);
  }

  void expect_reads_back(const char *what) {
    for (int s = 1; s < parity_q; s++) {
      if (data[s].empty()) continue;
      std::vector<uint8_t> got(data[s].size());
      ASSERT_EQ(array_read(s, array().generation, 0, got.data(), got.size()), long(got.size()));
      EXPECT_TRUE(got == data[s]) << what << ": slot " << s;
    }
  }

  // P is the XOR of the data slots and Q the sum of gf_mul(q_coef(s), byte); slots shorter than
  // 2048 KiB add nothing past their end.
  void expect_parity() {
    std::vector<uint8_t> p(2048 * 1024), q(2048 * 1024);
    for (int s = 1; s < parity_q; s++)
      for (size_t i = 0; i < data[s].size(); i++) {
        p[i] ^= data[s][i];
        q[i] ^= gf_mul(q_coef(s), data[s][i]);
      }
    EXPECT_TRUE(on_member(0) == p);
    EXPECT_TRUE(on_member(29) == q);
  }

  // Runs sync_chunk over the whole sync range on this thread, without the sync thread, and returns
  // the mismatches found.
  uint64_t check(bool correct) {
    uint64_t mismatches = 0;
    for (uint64_t off = 0; off < sync_size(); off += chunk_bytes)
      EXPECT_EQ(sync_chunk(off, std::min(chunk_bytes, sync_size() - off), correct, mismatches), 0);
    return mismatches;
  }

  // apply_runtime follows the change, as in SetUp after sb is filled.
  void set_state(int slot, slot_state st) {
    array().sb.slot[slot].state = st;
    apply_runtime();
  }
};

}  // namespace

TEST_F(ArrayIo, WritesKeepBothParitiesAndAnyTwoLostDisksReadBack) {
  // Both write methods write the same ranges, each pass with fresh bytes.
  for (int method : {0, 1}) {
    array().tuning.write_method = method;
    // 5000 is not a multiple of 512, so the write ends inside a sector.
    write(1, 0, 5000);          // unaligned end
    write(2, 1048000, 300000);  // across a chunk boundary
    // Ends exactly at D3's end, 1536 KiB.
    write(3, 1536 * 1024 - 777, 777);
    write(2, 2048 * 1024 - 4096, 4096);  // beyond the shorter slots
  }
  // The bytes reached D1's member itself, not only parity.
  EXPECT_TRUE(on_member(1) == data[1]);
  expect_parity();
  EXPECT_EQ(check(false), 0u);

  struct loss_case {
    const char *what;
    std::vector<int> lost;
  } cases[] = {{"one data disk, from P", {2}},
               {"one data disk, from Q", {3, 0}},
               {"two data disks", {1, 3}},
               {"data disk and Q", {2, 29}}};
  // Between loss and restore only reads happen, so the members are unchanged and setting them back
  // to ok restores the array.
  for (const auto &c : cases) {
    for (int s : c.lost) set_state(s, slot_state::disabled);
    expect_reads_back(c.what);
    for (int s : c.lost) set_state(s, slot_state::ok);
  }
}

TEST_F(ArrayIo, WritesToAnEmulatedDiskLiveInParity) {
  write(1, 0, 65536);
  set_state(2, slot_state::disabled);
  // D2 is disabled, so these bytes are kept only through P and Q; the later D1 write must keep
  // parity consistent with the emulated D2.
  write(2, 4096, 200000);
  write(1, 100, 100);
  expect_reads_back("emulated");
  EXPECT_EQ(check(false), 0u);  // Q still agrees once D2 is reconstructed from P
  // expect_parity uses data[2] with the new bytes, so P and Q hold D2's contents as if it were
  // present.
  expect_parity();
}

TEST_F(ArrayIo, CheckCountsAFlippedByteAndACorrectingCheckFixesIt) {
  write(2, 0, 100000);
  int fd = array().members[0].fd.get();
  uint8_t b;
  // Flips one bit of P at partition byte 12345, outside any array write.
  ASSERT_EQ(pread(fd, &b, 1, partition_offset + 12345), 1);
  b ^= 0x40;
  ASSERT_EQ(pwrite(fd, &b, 1, partition_offset + 12345), 1);
  EXPECT_EQ(check(false), 1u);
  EXPECT_EQ(check(false), 1u);  // a read-only check leaves it
  // A correcting check still reports the mismatch it repairs; the next read-only check finds none.
  EXPECT_EQ(check(true), 1u);
  EXPECT_EQ(check(false), 0u);
  expect_parity();
}

TEST_F(ArrayIo, RebuildWritesTheReplacementFromParity) {
  write(1, 0, 1024 * 1024);
  write(3, 999, 50000);
  std::vector<uint8_t> want = data[1];
  // add truncates m1 to zeros and records it ok as NEW; data[1] is then set back to what the
  // rebuild must produce.
  add(1, "NEW", 1024);  // a blank replacement disk
  data[1] = want;
  set_state(1, slot_state::invalid);
  expect_reads_back("before the rebuild");
  write(1, 5000, 3000);  // goes to the new disk and to parity alike
  uint64_t mismatches = 0;
  for (uint64_t off = 0; off < sync_size(); off += chunk_bytes)
    ASSERT_EQ(sync_chunk(off, std::min(chunk_bytes, sync_size() - off), true, mismatches), 0);
  // Rebuilding an invalid slot is not counted as a mismatch.
  EXPECT_EQ(mismatches, 0u);
  EXPECT_TRUE(on_member(1) == data[1]);
  set_state(1, slot_state::ok);
  expect_reads_back("after the rebuild");
  EXPECT_EQ(check(false), 0u);
}

TEST_F(ArrayIo, AMemberThatFailsAWriteIsDisabledAndItsDataLivesOnInParity) {
  write(2, 0, 8192);
  member &m = array().members[2];
  // Replaces the member's descriptor with a read-only one.
  m.fd.reset(open(file(2).c_str(), O_RDONLY));  // every write to it fails from now on
  write(2, 4096, 10000);                        // still succeeds, through parity
  EXPECT_EQ(array().sb.slot[2].state, slot_state::disabled);
  EXPECT_EQ(m.errors, 1u);
  expect_reads_back("after the failure");
  // Zero-filled and read at most sizeof text - 1 bytes, so strstr sees a terminated string.
  char text[4096] = "";
  unique_fd fd(open((dir + "/super.dat").c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  ASSERT_GT(read(fd.get(), text, sizeof text - 1), 0);
  fd.reset();
  EXPECT_NE(strstr(text, "\nslot.2=D2 2048 disabled\n"), nullptr) << text;
}
