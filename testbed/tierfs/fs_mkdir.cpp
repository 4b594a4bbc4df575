/*
 * A top-level name becomes a share made with the caller's uid and gid. Any other directory gets
 * EEXIST if a volume holds the path, else is made on the volume place_new picks, parents first,
 * and removed if it cannot be given to the caller.
 */
#include <sys/stat.h>

#include <cerrno>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_mkdir(const char *path, mode_t mode) {
  std::string rel = rel_path(path);
  if (is_share(rel)) {
    fuse_context *c = fuse_get_context();
    return share_make(rel, mode, c->uid, c->gid, false);
  }
  if (first_holder(rel) >= 0) return -EEXIST;
  int v = place_new(rel);
  if (v < 0) return v;
  volume_dir dir(v);
  int fd = dir.fd.get();
  if (fd < 0) return -EIO;
  if (int r = make_parents(v, rel); r < 0) return r;
  if (mkdirat(fd, rel.c_str(), mode) != 0) return -errno;
  if (int r = own_new(fd, rel); r < 0) {
    unlinkat(fd, rel.c_str(), AT_REMOVEDIR);
    return r;
  }
  return 0;
}

}  // namespace tierfs
