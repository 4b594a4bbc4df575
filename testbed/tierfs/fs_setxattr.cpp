/*
 * Sets an extended attribute on every copy of the path with lsetxattr on proc_path's name; the
 * root and system.LOCATIONS are refused.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
  std::string rel = rel_path(path);
  if (rel.empty()) return -ENOTSUP;
  if (strcmp(name, "system.LOCATIONS") == 0) return -EPERM;  // ours, not stored
  return change_every_copy(rel, [&](const volume_dir &dir) {
    return lsetxattr(proc_path(dir, rel).c_str(), name, value, size, flags);
  });
}

}  // namespace tierfs
