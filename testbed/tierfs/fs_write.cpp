/*
 * Writes a FUSE write request at its offset through the handle's descriptor, looping until every
 * byte is written.
 */
#include <unistd.h>

#include <cerrno>

#include "fs.h"

namespace tierfs {

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  fs_handle *h = handle(fi);
  if (!h) return -EBADF;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(h->fd.get(), buf + done, size - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Some bytes written gives a short count; the error is returned only when none were.
    if (n < 0) return done ? static_cast<int>(done) : -errno;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

}  // namespace tierfs
