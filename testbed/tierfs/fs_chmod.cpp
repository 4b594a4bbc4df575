#include <sys/stat.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

// Every copy changes, so that a directory spread over volumes reads the same everywhere.
int fs_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
  if (fs_handle *h = handle(fi)) return fchmod(h->fd.get(), mode) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  if (rel.empty()) return -EPERM;
  std::vector<size_t> hs = holders(rel);
  if (hs.empty()) return -ENOENT;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (!dir.fd) return -EIO;
    if (fchmodat(dir.fd.get(), rel.c_str(), mode, 0) != 0) return -errno;
  }
  return 0;
}

}  // namespace tierfs
