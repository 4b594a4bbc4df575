// Array maintenance: a new configuration, the parity-swap copy, formatting unmountable
// volumes, parity check control, wiping signatures and the slot and disk settings.
//
// The commands run on the accepting thread with the state lock held. The copy and format
// work runs in worker threads: a copy holds no lock while it moves data, the format worker
// takes the lock once per volume so requests are served in between.
#pragma once

#include <atomic>
#include <cstdint>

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
