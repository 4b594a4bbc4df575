// Shares: their settings, where their new files go, and the four control requests.
//
// A share's settings come from <config>/shares/<share>.cfg, read the first time they are
// needed and kept until a control request names the share (the daemon sends one after
// every change of the file).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "rules.h"

namespace tierfs {

settings share_settings(std::string_view share);
void share_forget(std::string_view share);

// The volume on which a new entry at `rel` (below a share) goes, or -errno.
int place_new(const std::string &rel);

// Whether the share is shown as a symbolic link to its pool's folder: it is set to use
// only its pool, and its pool is the one volume that holds it. `target` is the link.
bool share_exclusive(std::string_view share, std::string *target = nullptr);

// The names of the volumes that hold the share's files, comma-separated in slot order
// (see README.md).
std::string share_locations(std::string_view share);

// The control requests, also what mkdir, rmdir and rename do at the top level. 0 or -errno.
int share_make(std::string_view share, mode_t mode, uid_t uid, gid_t gid, bool exist_ok);
int share_remove(std::string_view share);
int share_move(std::string_view from, std::string_view to);

}  // namespace tierfs
