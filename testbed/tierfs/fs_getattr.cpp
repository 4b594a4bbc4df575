/*
 * Fills stat from an open handle, from a made-up directory for the root, or from the first volume
 * holding the path.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  // Zeroed first so fields the root and share cases do not set read as 0.
  memset(st, 0, sizeof *st);
  if (fs_handle *h = handle(fi)) return fstat(h->fd.get(), st) == 0 ? 0 : -errno;
  std::string rel = rel_path(path);
  if (rel.empty()) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_atim = st->st_mtim = st->st_ctim = view().started;
    return 0;
  }
  std::string target;
  if (is_share(rel) && share_exclusive(rel, &target)) {
    int v = first_holder(rel, st);
    if (v < 0) return -ENOENT;
    // first_holder filled the share's real attributes; type, links and size are replaced so the
    // share shows as a symlink sized to its target.
    st->st_mode = S_IFLNK | 0777;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(target.size());
    return 0;
  }
  return first_holder(rel, st) >= 0 ? 0 : -ENOENT;
}

}  // namespace tierfs
