// The union's volumes and how a path is found on them.
//
// The volumes are fixed when tierfs starts: the data disks of the mask that are mounted
// at <root>/disk<n>, then, with bit 0, the pools (one file per pool in <config>/pools,
// in version order of the names, subpools left out) mounted at <root>/<pool>. Slot order
// is that order. Each volume is held by an open directory, and every access goes through
// it (the *at calls), so a volume unmounted under us can never turn into writes to the
// empty directory below it: the unmount fails while the union is mounted.
//
// <root> is /mnt and <config> /boot/config, unless the environment variables
// TIERFS_MNT_ROOT and TIERFS_CONFIG_ROOT say otherwise (for tests).
//
// Paths inside tierfs are relative: "" for the root, "media/a/b" below it; the first
// component is the share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace tierfs {

struct Volume {
  std::string name;  // disk1 .. disk28, or the pool's name
  int disk = 0;      // 1 .. 28 for a data disk, 0 for a pool
  int fd = -1;       // the volume's top directory
};

struct View {
  std::string mnt_root = "/mnt", config_root = "/boot/config";
  uint64_t mask = 0;
  std::vector<Volume> volumes;
  timespec started{};
};

View& view();

// Reads the roots from the environment and opens the volumes of `mask`. -1 when a
// volume that is mounted cannot be opened.
int view_open(uint64_t mask);
void view_close();

// The path as FUSE gives it ("/media/a"), relative ("media/a"); "" for the root.
std::string rel_path(const char* path);
// The share of a relative path, and whether the path is the share itself.
std::string_view share_of(std::string_view rel);
bool is_share(std::string_view rel);
std::string parent_of(const std::string& rel);

// For the *at calls: "." for the root.
inline const char* at(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }

// lstat of the path on volume v.
bool on_volume(size_t v, const std::string& rel, struct stat* st = nullptr);
// The first volume in slot order that holds the path (at the top level: as a directory),
// or -1.
int first_holder(const std::string& rel, struct stat* st = nullptr);
// Every volume that holds the path, in slot order.
std::vector<size_t> holders(const std::string& rel);
// The merged listing of a directory: each name once, with its type from the first volume
// that holds it; the top level lists directories only. -errno when it is not a directory.
struct Entry {
  std::string name;
  mode_t type;
};
int list_dir(const std::string& rel, std::vector<Entry>& out);

// Makes the directories above `rel` on volume v that it lacks, like the union's own
// (mode, owner). 0 or -errno.
int make_parents(size_t v, const std::string& rel);

// A name for the volume's path that the path-only calls (xattrs) can use.
std::string proc_path(size_t v, const std::string& rel);

Space volume_space(size_t v);
int volume_index(std::string_view name);  // by name, or -1

}  // namespace tierfs
