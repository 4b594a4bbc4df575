/*
 * Sets a path's access and modification times: through the open descriptor when FUSE passes a
 * handle, otherwise on every volume's copy.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
  if (fs_handle *h = handle(fi)) return futimens(h->fd.get(), tv) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  if (rel.empty()) return -EPERM;
  return change_every_copy(rel, [&](const volume_dir &dir) {
    // AT_SYMLINK_NOFOLLOW sets a symbolic link's own times, not its target's.
    return utimensat(dir.fd.get(), rel.c_str(), tv, AT_SYMLINK_NOFOLLOW);
  });
}

}  // namespace tierfs
