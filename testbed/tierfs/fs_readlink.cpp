/*
 * Gives a symlink's target: for an exclusive share its share target, else the link on the first
 * volume holding the path.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_readlink(const char *path, char *buf, size_t size) {
  // One byte is always kept for the NUL, so a zero-size buffer cannot hold an answer.
  if (size == 0) return -EINVAL;
  std::string rel = rel_path(path);
  std::string target;
  if (is_share(rel) && share_exclusive(rel, &target)) {
    size_t n = std::min(target.size(), size - 1);
    memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
  }
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  if (!dir.fd) return -EIO;
  // readlinkat neither NUL-terminates nor reports truncation, so size - 1 leaves room for the
  // terminator set below.
  ssize_t n = readlinkat(dir.fd.get(), at(rel), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

}  // namespace tierfs
