// The history of the array's parity runs (checks, syncs and rebuilds): when each ended, how
// long it took, how much it read, the errors it found and how it ended.
//
// Why: the driver's status keeps only the last run (start, end, errors, exit code), and a
// cancelled or failed check is overwritten by the next one; an owner needs the record of
// every run to see a disk going bad.
//
// How: after every read of the driver's status, note_sync_history compares the last run the
// driver reports (its start and end times) with the newest one recorded; a run that ended
// and is not recorded yet is added. While a run goes on, the watcher keeps its position, so
// a cancelled run records what it had read. The record lives on the boot volume (it
// survives a reboot), one line per run, newest last, at most history_max lines, replaced
// whole through the atomic writer; checks.ini in the state directory publishes it to the
// web GUI, newest first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char parity_history_path[] = "/boot/config/parity-checks.log";
inline constexpr size_t history_max = 100;

struct sync_run {
  int64_t end = 0;      // epoch seconds
  int64_t seconds = 0;  // how long it ran, pauses included
  uint64_t kib = 0;     // what it went through, KiB
  uint64_t errors = 0;  // parity mismatches found (and corrected, when correcting)
  int exit = 0;         // the driver's exit code: 0 finished, -4 cancelled, else failed
  bool correct = false;  // a check that wrote corrections
  std::string action;   // the driver's action: "check P", "recon P", "recon D2", ...
};

// What the driver's status says of its parity runs, as numbers.
struct sync_status {
  int64_t synced = 0;   // start of the last run (0: none)
  int64_t synced2 = 0;  // its end (0: running or none)
  int exit = 0;
  uint64_t errors = 0;
  uint64_t pos = 0;     // position of a running run, KiB (0: none runs)
  uint64_t size = 0;
  bool correct = false;
  std::string action;
};

// What the watcher remembers of the run in progress.
struct sync_watch {
  int64_t started = 0;
  uint64_t pos = 0;
  uint64_t size = 0;
  bool correct = false;
  std::string action;
};

// "finished", "cancelled" or "failed".
const char *sync_outcome(int exit);

// One line of the history file: "<end> <seconds> <kib> <errors> <exit> <correct> <action>".
std::string history_line(const sync_run &run);
// A line back, or nothing for a line that is not one of ours.
std::optional<sync_run> parse_history_line(std::string_view line);
// The runs of a history file, oldest first (a missing file is an empty history; a line
// that does not parse is skipped).
std::vector<sync_run> read_history(const char *path);
// Replaces the file with the newest history_max runs. 0, or -1 with the old file intact.
int write_history(const char *path, const std::vector<sync_run> &runs);

// The run that has just ended, if the status shows one that is not `newest` (the last
// one recorded); updates the watcher with a running run.
std::optional<sync_run> sync_ended(sync_watch &watch, const sync_status &now,
                                   const sync_run *newest);

// With the state lock held, after the driver's status was read: records a run that ended
// and keeps checks.ini current. The first call loads the history from the boot volume.
void note_sync_history();
// checks.ini: one section per run, newest first.
int iwrite_checks(FILE *f);
