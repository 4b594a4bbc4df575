#include <unistd.h>

#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

// A hard link can only live beside its file, on the file's volume.
int fs_link(const char *from, const char *to) {
  std::string a = rel_path(from), b = rel_path(to);
  if (is_share(a) || is_share(b)) return -EPERM;
  if (share_of(a) != share_of(b)) return -EXDEV;
  if (first_holder(b) >= 0) return -EEXIST;
  int v = first_holder(a);
  if (v < 0) return -ENOENT;
  volume_dir dir(v);
  int fd = dir.fd.get();
  if (fd < 0) return -EIO;
  if (int r = make_parents(v, b); r < 0) return r;
  return linkat(fd, a.c_str(), fd, b.c_str(), 0) == 0 ? 0 : -errno;
}

}  // namespace tierfs
