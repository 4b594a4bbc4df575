/*
 * Flushes the open file's volume descriptor, data only when datasync is nonzero; EBADF without a
 * handle.
 */
#include <unistd.h>

#include <cerrno>

#include "fs.h"

namespace tierfs {

int fs_fsync(const char *, int datasync, fuse_file_info *fi) {
  fs_handle *h = handle(fi);
  if (!h) return -EBADF;
  return (datasync ? fdatasync(h->fd.get()) : fsync(h->fd.get())) == 0 ? 0 : -errno;
}

}  // namespace tierfs
