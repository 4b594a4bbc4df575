// What the devices' code asks of the array above it. No-ops until the daemon installs the
// real ones once at start (install_hooks in daemon/startup.h).
#pragma once

#include "util/holders.h"

struct devices_hook_set {
  // Reads the md driver's I/O counters of the array disks into rdevReads/rdevWrites: a
  // spin-down by command judges the disks by their counters as they stand.
  void (*refresh_io_counters)();
  // A spin command's thread owns its request: takes the current connection (empty when
  // there is none) so the front end leaves it, and completes it when done.
  unique_fd (*take_connection)();
  void (*finish_connection)(unique_fd fd);
  // What the dispatcher runs after a command that finished in place: the status refresh
  // and the state files.
  void (*refresh_after_command)();
};
extern devices_hook_set devices_hooks;
