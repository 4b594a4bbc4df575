/*
 * Makes a symbolic link on the volume place_new picks, parents first; an entry on any volume gives
 * EEXIST, and the link is removed if it cannot be given to the caller.
 */
#include <unistd.h>

#include <cerrno>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_symlink(const char *target, const char *path) {
  std::string rel = rel_path(path);
  if (is_share(rel)) return -EPERM;  // the top level holds shares only
  if (first_holder(rel) >= 0) return -EEXIST;
  int v = place_new(rel);
  if (v < 0) return v;
  volume_dir dir(v);
  int fd = dir.fd.get();
  if (fd < 0) return -EIO;
  if (int r = make_parents(v, rel); r < 0) return r;
  if (symlinkat(target, fd, rel.c_str()) != 0) return -errno;
  if (int r = own_new(fd, rel); r < 0) {
    unlinkat(fd, rel.c_str(), 0);
    return r;
  }
  return 0;
}

}  // namespace tierfs
