#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fs_handle* h = handle(fi)) return ftruncate(h->fd, size) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  if (dir.fd < 0) return -EIO;
  int fd = openat(dir.fd, at(rel), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

}  // namespace tierfs
