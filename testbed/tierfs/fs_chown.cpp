/*
 * Changes owner and group of an open file through its handle, or else of every copy of the path on
 * the volumes; the root is refused.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  if (fs_handle *h = handle(fi)) return fchown(h->fd.get(), uid, gid) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  if (rel.empty()) return -EPERM;
  return change_every_copy(rel, [&](const volume_dir &dir) {
    return fchownat(dir.fd.get(), rel.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  });
}

}  // namespace tierfs
