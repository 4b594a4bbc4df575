// What the array's code asks of the daemon above it: the requesting connection a start
// thread takes over, and the page a renamed pool is shown on. Every hook starts as a
// harmless no-op, so the array code runs alone in its tests; the daemon installs the real
// ones once at start (daemon/hooks.h).
#pragma once

#include "util/holders.h"

struct array_hook_set {
  // Takes the current connection (empty when there is none) and leaves none current, so
  // the front end does not close it.
  unique_fd (*take_connection)();
  // Completes a request taken over.
  void (*finish_connection)(unique_fd fd);
  // Writes a pool's new name into the page that asked for it.
  void (*pool_name_to_browser)(const char *name);
};
extern array_hook_set array_hooks;
