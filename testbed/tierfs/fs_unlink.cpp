#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

// Every copy goes, so that none hidden behind the first shows up in its place.
int fs_unlink(const char *path) {
  std::string rel = rel_path(path);
  if (is_share(rel)) return -EPERM;  // a share goes with rmdir
  std::vector<size_t> hs = holders(rel);
  if (hs.empty()) return -ENOENT;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (!dir.fd) return -EIO;
    if (unlinkat(dir.fd.get(), rel.c_str(), 0) != 0) return -errno;
  }
  return 0;
}

}  // namespace tierfs
