// The array: its superblock, the imported members, and, while it is started, the role of
// every slot and the I/O of the array devices.
//
// Locking. `cmd` serializes commands (mdcmd writes) and is held across a whole start or
// stop; `io` guards everything else and is held for each array-device request, each sync
// chunk and each status snapshot. A sync hands `io` over between chunks to whoever waits
// for it (a status read, file I/O on an array device), as a real driver answers status and
// serves requests during a resync; otherwise an unthrottled sync would hold it to the end.
// A start and a stop open and close mdsim's own FUSE
// files (the loop devices' backing files), whose requests need `io` on other FUSE
// threads: so they never hold `io` while they do that, only `cmd`. Order: cmd, then io.
//
// Parity invariant while started: for every byte offset, P is the XOR and Q the syndrome
// of the logical contents of the data slots, where a slot counts as zeros beyond its size.
// A slot being rebuilt is valid below its `rebuilt` mark and reconstructed above it, and
// writes go to its member as well, so the mark can only move forward.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "member.h"
#include "rules.h"
#include "superblock.h"
#include "util/holders.h"

namespace mdsim {

constexpr uint64_t chunk_bytes = 1 << 20;  // sync unit; requests are split at its boundaries
constexpr uint64_t block_bytes = 4096;     // alignment of member I/O and of mismatch counts

struct slot_run {
  slot_role role = slot_role::none;
  uint64_t size = 0;     // bytes of contents
  uint64_t rebuilt = 0;  // a rebuilding slot is valid below this offset
};

// The io lock, counting those that wait for it, so the sync loop can tell when to step aside.
class io_mutex {
 public:
  void lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    m_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  bool wanted() const { return waiting_.load(std::memory_order_relaxed) > 0; }

 private:
  std::mutex m_;
  std::atomic<int> waiting_{0};
};

struct md_tuning {
  long num_stripes = 1280, queue_limit = 80, sync_limit = 5;
  int write_method = 0;         // 0 read-modify-write, 1 reconstruct-write
  uint64_t sync_speed_kib = 0;  // KiB per second a sync may move; 0 unlimited
  bool invalid_set = false;
  invalid_slots invalid;
};

struct sync_state {
  bool running = false, paused = false, correct = false;
  std::string action;
  uint64_t pos = 0, size = 0;  // bytes
  uint64_t errs = 0;
  int64_t mark_ms = 0;
  uint64_t mark_pos = 0;
  int64_t dt = 0;   // seconds of the last measured window
  uint64_t db = 0;  // KiB done in it
};

struct array_device {
  unique_fd loop_fd;
  uint64_t rdev = 0;
  std::string node;  // e.g. /dev/md1p1
};

struct md_array {
  std::mutex cmd;
  io_mutex io;
  std::string sb_path, mount_dir, dev_dir;
  superblock sb;
  bool sb_dirty = false;  // the last write of the superblock failed
  slot_imports imports;
  std::array<member, slot_total> members;
  bool started = false;
  uint64_t generation = 1;  // raised by every start and stop; stale handles see EIO
  std::array<slot_run, slot_total> run;
  std::array<int, slot_total> opens{};
  std::array<array_device, slot_total> devices;
  md_tuning tuning;
  sync_state sync;
  std::thread sync_thread;
  std::condition_variable_any sync_cv;
  bool sync_cancel = false;
};

md_array &array();

// Recomputes every slot's role from the superblock and the imports; io held.
void apply_runtime();
// Writes the superblock (events and time raised); io held. 0 or -errno.
int save_superblock();
// The data slot serves an array device: present and valid, emulated or rebuilding.
bool serves_device(int slot);

// Array-device I/O, as the FUSE file of the slot sees it; bytes done or -errno.
long array_read(int slot, uint64_t generation, uint64_t off, uint8_t *out, size_t len);
long array_write(int slot, uint64_t generation, uint64_t off, const uint8_t *in, size_t len);
int array_flush();

// One sync chunk at off; io held. Adds the mismatched blocks to `mismatches`.
int sync_chunk(uint64_t off, size_t len, bool correct, uint64_t &mismatches);
// Bytes a sync runs over: the largest slot in use.
uint64_t sync_size();

int64_t now_ms();

}  // namespace mdsim
