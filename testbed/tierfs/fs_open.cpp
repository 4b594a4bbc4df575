/*
 * Opens the copy on the first volume holding the path.
 */
#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_open(const char *path, fuse_file_info *fi) {
  std::string rel = rel_path(path);
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  // O_CREAT and O_EXCL are dropped: creation goes through fs_create, and here the file is known to
  // exist.
  int flags = volume_flags(fi->flags & ~(O_CREAT | O_EXCL));
  volume_dir dir(v);
  if (!dir.fd) return -EIO;
  unique_fd fd(openat(dir.fd.get(), at(rel), flags));
  if (!fd) return -errno;
  // fs_release deletes this handle and so closes the descriptor.
  fi->fh = reinterpret_cast<uint64_t>(new fs_handle{std::move(fd)});
  return 0;
}

}  // namespace tierfs
