/*
 * Passes fallocate to the open file's volume descriptor; a call without a handle gets EBADF.
 */
#include <fcntl.h>

#include <cerrno>

#include "fs.h"

namespace tierfs {

int fs_fallocate(const char *, int mode, off_t off, off_t len, fuse_file_info *fi) {
  fs_handle *h = handle(fi);
  if (!h) return -EBADF;
  return fallocate(h->fd.get(), mode, off, len) == 0 ? 0 : -errno;
}

}  // namespace tierfs
