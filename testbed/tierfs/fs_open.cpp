#include <cerrno>
#include <fcntl.h>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_open(const char* path, fuse_file_info* fi) {
  std::string rel = rel_path(path);
  int v = first_holder(rel);
  if (v < 0) return -ENOENT;
  int flags = volume_flags(fi->flags & ~(O_CREAT | O_EXCL));
  volume_dir dir(v);
  if (dir.fd < 0) return -EIO;
  int fd = openat(dir.fd, at(rel), flags);
  if (fd < 0) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(new fs_handle{fd});
  return 0;
}

}  // namespace tierfs
