// The union's volumes and how a path is found on them.
//
// The volumes are fixed when tierfs starts: the data disks of the mask that are mounted
// at <root>/disk<n>, then, with bit 0, the pools (one file per pool in <config>/pools,
// in version order of the names, subpools left out) mounted at <root>/<pool>. Slot order
// is that order.
//
// A volume's top directory is opened for each operation and closed after it: held no
// longer, it lets the daemon unmount the volumes right after the union. Its device is
// checked at each open, so a volume unmounted under a running union counts as absent
// instead of the empty directory below it taking the union's files.
//
// <root> is /mnt and <config> /boot/config, unless the environment variables
// TIERFS_MNT_ROOT and TIERFS_CONFIG_ROOT say otherwise (for tests).
//
// Paths inside tierfs are relative: "" for the root, "media/a/b" below it; the first
// component is the share.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"
#include "util/holders.h"

namespace tierfs {

struct volume {
  std::string name;  // disk1 .. disk28, or the pool's name
  int disk = 0;      // 1 .. 28 for a data disk, 0 for a pool
  std::string path;
  dev_t dev = 0;  // the device mounted there when tierfs started
};

// A volume's top directory, open while the holder lives; fd holds nothing when the volume
// is no longer mounted where it was.
struct volume_dir {
  unique_fd fd;
  explicit volume_dir(size_t v);
};

struct union_view {
  std::string mnt_root = "/mnt", config_root = "/boot/config";
  uint64_t mask = 0;
  std::vector<volume> volumes;
  timespec started{};
};

union_view &view();

// Reads the roots from the environment and finds the volumes of `mask`. -1 when a volume
// that is mounted cannot be opened.
int view_open(uint64_t mask);

// The path as FUSE gives it ("/media/a"), relative ("media/a"); "" for the root.
std::string rel_path(const char *path);
// The share of a relative path, and whether the path is the share itself.
std::string_view share_of(std::string_view rel);
bool is_share(std::string_view rel);
std::string parent_of(const std::string &rel);

// For the *at calls: "." for the root.
inline const char *at(const std::string &rel) { return rel.empty() ? "." : rel.c_str(); }

// lstat of the path on volume v.
bool on_volume(size_t v, const std::string &rel, struct stat *st = nullptr);
// The first volume in slot order that holds the path (at the top level: as a directory),
// or -1.
int first_holder(const std::string &rel, struct stat *st = nullptr);
// Every volume that holds the path, in slot order.
std::vector<size_t> holders(const std::string &rel);
// Makes the same change to every copy of the path, in slot order: `change(dir)` answers 0 or
// -1 with errno set, like the *at calls. 0, -ENOENT when no volume holds the path, or the
// first failure (-EIO for a volume that cannot be opened), the copies after it unchanged.
template <class Change>
int change_every_copy(const std::string &rel, Change change) {
  std::vector<size_t> hs = holders(rel);
  if (hs.empty()) return -ENOENT;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (!dir.fd) return -EIO;
    if (change(dir) != 0) return -errno;
  }
  return 0;
}
// The merged listing of a directory: each name once, with its type from the first volume
// that holds it; the top level lists directories only. -errno when it is not a directory.
struct dir_entry {
  std::string name;
  mode_t type;
};
int list_dir(const std::string &rel, std::vector<dir_entry> &out);

// Makes the directories above `rel` on volume v that it lacks, like the union's own
// (mode, owner). 0 or -errno.
int make_parents(size_t v, const std::string &rel);

// A name for a path below an open volume directory that the path-only calls (xattrs) can
// use.
std::string proc_path(const volume_dir &dir, const std::string &rel);

space volume_space(size_t v);
int volume_index(std::string_view name);  // by name, or -1

}  // namespace tierfs
