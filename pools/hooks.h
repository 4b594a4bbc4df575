// What the pools' code asks of the user-share code beside it, which itself builds on the
// volumes: a direct call would make the two one unit. No-ops (no share is listed) until
// the daemon installs the real ones once at start (daemon/hooks.h).
#pragma once

struct pools_hook_set {
  // Loads the settings of user share `name` into index i (shareName.i and the rest).
  void (*load_share_config)(const char *name, int i);
  // Whether a directory name under /mnt/user can be a user share.
  bool (*share_name_valid)(const char *name);
};
extern pools_hook_set pools_hooks;
