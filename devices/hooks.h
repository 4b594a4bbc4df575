// What the devices' code asks of the array above it. No-ops until the daemon installs the
// real ones once at start (install_hooks in daemon/startup.h).
#pragma once

struct devices_hook_set {
  // Reads the md driver's I/O counters of the array disks into rdevReads/rdevWrites: a
  // spin-down by command judges the disks by their counters as they stand.
  void (*refresh_io_counters)();
};
extern devices_hook_set devices_hooks;
