/*
 * Creates and opens a file, or opens the existing entry when a volume already holds the path and
 * O_EXCL is not set. A new file goes on the volume place_new picks, after its parent directories
 * are made there; it is given to the caller and removed again if that fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_create(const char *path, mode_t mode, fuse_file_info *fi) {
  std::string rel = rel_path(path);
  if (is_share(rel)) return -EPERM;  // the top level holds shares only
  int v = first_holder(rel);
  if (v >= 0) {
    if (fi->flags & O_EXCL) return -EEXIST;
    return fs_open(path, fi);
  }
  v = place_new(rel);
  if (v < 0) return v;
  volume_dir vd(v);
  int dir = vd.fd.get();
  if (dir < 0) return -EIO;
  if (int r = make_parents(v, rel); r < 0) return r;
  unique_fd fd(openat(dir, rel.c_str(), volume_flags(fi->flags) | O_CREAT | O_EXCL, mode));
  if (!fd) return -errno;
  if (int r = own_new(dir, rel); r < 0) {
    fd.reset();
    unlinkat(dir, rel.c_str(), 0);
    return r;
  }
  fi->fh = reinterpret_cast<uint64_t>(new fs_handle{std::move(fd)});
  return 0;
}

}  // namespace tierfs
