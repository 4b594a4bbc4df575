// Array maintenance: a new configuration, the parity-swap copy, formatting unmountable
// volumes, parity check control, wiping signatures and the slot and disk settings.
//
// The commands run on the accepting thread with the state lock held. The copy and format
// work runs in worker threads: a copy holds no lock while it moves data, the format worker
// takes the lock once per volume so requests are served in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The bytes a copy writes in all: the source, then zeros to the destination's end, unless
// the destination is known to read as zeros.
uint64_t copy_total(uint64_t source_bytes, uint64_t dest_bytes, bool erased);
// The percent after a chunk that brought the bytes written to `sum`: one step up when the
// next step's share of `total` is passed, never beyond 99 (100 is set once all is written).
int copy_percent_step(uint64_t total, uint64_t sum, int percent);

// Copies source_bytes from src to dst, then writes zeros up to total_bytes, 512 KiB at a
// time, raising *percent by the rule above and stopping when *cancel is set. The names
// are for the log lines. 0 done (flushed to the device), 1 cancelled, -1 failed (logged).
int copy_bytes(int src, int dst, uint64_t source_bytes, uint64_t total_bytes,
               std::atomic<int> *percent, const std::atomic<bool> *cancel, int source_slot,
               int dest_slot, const char *src_path, const char *dst_path);

// The commands below that erase or write disks first gather the facts, then decide from
// them alone (the functions here, table-tested), then act. A refusal is the text of the
// log line after "<command>: ".

// Why cmdCopy is refused, or "" to copy: only a waiting swap, with no copy and nothing
// else (`busy`: array_busy()) under way.
std::string copy_refusal(const char *md_state, bool copying, const char *busy);

// Why cmdFormat is refused, or "" to format: only a started array, with the page's mask of
// unmountable volumes (nullptr when not posted) being today's.
std::string format_refusal(const char *fs_state, const char *posted_mask, const char *mask);
enum class format_choice { leave, keep_locked, keep_held, format };
// What cmdFormat does with one slot: only an unmountable file-system volume is formatted,
// and one whose encryption did not open (`locked`) only when the start chose to go on
// without it (luksReformat). One whose disk did not answer or whose mount point holds
// another file system is held: nothing says it is empty.
format_choice decide_format(bool fs_slot, const char *fs_status, bool luks_reformat, bool locked);

// What cmdWipefs erases.
enum class wipe_target {
  none,          // nothing (a refusal, or a parity disk or empty slot of a started array)
  started_disk,  // the array device of a disk of a started array
  new_disk,      // a new disk of a stopped array: its partition and the disk
  pool,          // a pool's devices
};
struct wipe_facts {
  const char *busy = nullptr;  // array_busy()
  bool started = false;        // the array really started (not the posted startMode)...
  bool normal_mode = false;    // ...and in normal mode
  bool known = false;          // the identifier names a slot
  bool array_slot = false;
  bool pool = false;  // the slot is the base slot of the pool named
  bool mounted = false;
  bool parity = false;    // an array slot of type Parity
  bool no_disk = false;   // rdevStatus DISK_NP
  bool new_disk = false;  // rdevStatus ..._NEW
};
struct wipe_decision {
  wipe_target target = wipe_target::none;
  std::string refusal;
};
wipe_decision decide_wipefs(const wipe_facts &f, const char *value);

int cmdInit(const char *value);
int cmdCopy(const char *value);
int cmdNoCopy(const char *value);
int cmdFormat(const char *value);
int cmdCheck(const char *value);
int cmdCheckCorrect(const char *value);
int cmdCheckNoCorrect(const char *value);
int cmdCheckResume(const char *value);
int cmdNoCheck(const char *value);
int cmdCheckPause(const char *value);
int cmdCheckCancel(const char *value);
int cmdWipefs(const char *value);
int changeSlots(const char *value);
int changeDisk(const char *value);
