/*
 * Reads an extended attribute from the first volume holding the path; system.LOCATIONS is answered
 * for shares from share_locations and never read from a volume.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_getxattr(const char *path, const char *name, char *value, size_t size) {
  std::string rel = rel_path(path);
  if (rel.empty()) return -ENODATA;
  if (strcmp(name, "system.LOCATIONS") == 0) {
    if (!is_share(rel)) return -ENODATA;
    if (first_holder(rel) < 0) return -ENOENT;
    std::string list = share_locations(rel);
    // Size 0 asks only for the length, as getxattr(2) does; a buffer too short gets ERANGE.
    if (size == 0) return static_cast<int>(list.size());
    if (size < list.size()) return -ERANGE;
    memcpy(value, list.data(), list.size());
    return static_cast<int>(list.size());
  }
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  if (!dir.fd) return -EIO;
  ssize_t n = lgetxattr(proc_path(dir, rel).c_str(), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace tierfs
