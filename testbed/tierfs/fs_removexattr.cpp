#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "view.h"

namespace tierfs {

int fs_removexattr(const char *path, const char *name) {
  std::string rel = rel_path(path);
  if (rel.empty()) return -ENOTSUP;
  if (strcmp(name, "system.LOCATIONS") == 0) return -EPERM;
  std::vector<size_t> hs = holders(rel);
  if (hs.empty()) return -ENOENT;
  // Copies that lack it are fine; only the first one's answer counts.
  int r = 0;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (dir.fd && lremovexattr(proc_path(dir, rel).c_str(), name) != 0 && v == hs[0]) r = -errno;
  }
  return r;
}

}  // namespace tierfs
