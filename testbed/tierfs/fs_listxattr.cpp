/*
 * Lists extended attributes of the first volume's copy of the path, with llistxattr so a symlink's
 * own list is read; the root lists none.
 */
#include <sys/xattr.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_listxattr(const char *path, char *list, size_t size) {
  std::string rel = rel_path(path);
  if (rel.empty()) return 0;
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  if (!dir.fd) return -EIO;
  ssize_t n = llistxattr(proc_path(dir, rel).c_str(), list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace tierfs
