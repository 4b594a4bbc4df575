// The CPU-load heartbeat: cpuload.ini rewritten once a second with the host and guest load
// of every processor and of all together, for the web GUI's gauges.
//
// The load of an interval is the share of its ticks that were not idle (host) and that ran
// guests (guest), from two readings of /proc/stat: a ratio, so a late or early tick of the
// timer changes nothing, and keyed by CPU number, so a processor that goes offline takes
// no other one's name. The heartbeat never takes the state lock: the table is its own and
// the file is replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct cpu_ticks {
  bool seen = false;  // a reading exists to measure the next one against
  uint64_t idle = 0, guest = 0, total = 0;
  unsigned long host_load = 0, guest_load = 0;  // the last values shown
};

// Index 0 is the total line, index n + 1 processor n. Grows, never shrinks.
struct cpuload_table {
  std::vector<cpu_ticks> cpus;
};

// Takes a reading of /proc/stat text into the table and returns the file's text: the
// "[cpu]" section, then "[cpu<n>]" for every processor in the reading, each with "host=" and
// "guest=" lines. Empty when the text has no cpu line. An interval without ticks (or with
// counters that went backwards) keeps the values last shown.
std::string cpuload_step(cpuload_table &table, std::string_view proc_stat);

// Reads /proc/stat into the heartbeat's table and rewrites cpuload.ini. 0, or -1.
int iwrite_cpuload();

// The heartbeat thread: a boot-time timer every second; a timer that cannot be made or
// read ends the daemon.
void pheartbeat();
