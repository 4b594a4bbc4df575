/*
 * Removes a directory from every volume that holds it, after checking that the union's listing of
 * it is empty; shares go through share_remove and the root is busy.
 */
#include <cerrno>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_rmdir(const char *path) {
  std::string rel = rel_path(path);
  if (rel.empty()) return -EBUSY;
  if (is_share(rel)) return share_remove(rel);
  std::vector<size_t> hs = holders(rel);
  if (hs.empty()) return -ENOENT;
  std::vector<dir_entry> entries;
  if (int r = list_dir(rel, entries); r < 0) return r;
  if (!entries.empty()) return -ENOTEMPTY;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (!dir.fd) return -EIO;
    // The first failure ends the loop, so copies on earlier volumes are already gone.
    if (unlinkat(dir.fd.get(), rel.c_str(), AT_REMOVEDIR) != 0) return -errno;
  }
  return 0;
}

}  // namespace tierfs
