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
  return change_every_copy(rel, [&](const volume_dir &dir) {
    return fchmodat(dir.fd.get(), rel.c_str(), mode, 0);
  });
}

}  // namespace tierfs
