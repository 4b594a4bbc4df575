/*
 * Truncates through the open handle when there is one, otherwise opens the first volume's copy
 * write-only just for the ftruncate; O_NOFOLLOW makes a symlink fail rather than truncate its
 * target.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_truncate(const char *path, off_t size, fuse_file_info *fi) {
  if (fs_handle *h = handle(fi)) return ftruncate(h->fd.get(), size) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  if (!dir.fd) return -EIO;
  unique_fd fd(openat(dir.fd.get(), at(rel), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -errno;
  return ftruncate(fd.get(), size) == 0 ? 0 : -errno;
}

}  // namespace tierfs
