#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

// Within a share, each volume renames its own copy: nothing moves between volumes, so the
// data stays where it is. A copy of the new name on a volume without the old one would
// hide or be hidden by the renamed entry, so it goes, as the replaced entry would on a
// local file system. Between shares the caller copies (EXDEV).
int fs_rename(const char *from, const char *to, unsigned int flags) {
  std::string a = rel_path(from), b = rel_path(to);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  if (a.empty() || b.empty()) return -EBUSY;
  if (is_share(a) && is_share(b)) return share_move(a, b);
  if (is_share(a) || is_share(b) || share_of(a) != share_of(b)) return -EXDEV;
  struct stat src, dst;
  std::vector<size_t> hs = holders(a);
  if (hs.empty() || !on_volume(hs[0], a, &src)) return -ENOENT;
  bool replace = first_holder(b, &dst) >= 0;
  if (replace) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (S_ISDIR(src.st_mode) && !S_ISDIR(dst.st_mode)) return -ENOTDIR;
    if (!S_ISDIR(src.st_mode) && S_ISDIR(dst.st_mode)) return -EISDIR;
    if (S_ISDIR(dst.st_mode)) {
      std::vector<dir_entry> entries;
      if (int r = list_dir(b, entries); r < 0) return r;
      if (!entries.empty()) return -ENOTEMPTY;
    }
  }
  std::vector<bool> moved(view().volumes.size());
  for (size_t v : hs) {
    volume_dir dir(v);
    int r = !dir.fd ? -EIO : make_parents(v, b);
    if (r == 0 && renameat(dir.fd.get(), a.c_str(), dir.fd.get(), b.c_str()) != 0) r = -errno;
    if (r < 0) {
      // Put back what was renamed, unless that replaced something (it is gone anyway).
      for (size_t w = 0; w < moved.size() && !replace; w++)
        if (moved[w]) {
          volume_dir wdir(w);
          if (wdir.fd)
            renameat2(wdir.fd.get(), b.c_str(), wdir.fd.get(), a.c_str(), RENAME_NOREPLACE);
        }
      return r;
    }
    moved[v] = true;
  }
  if (replace)
    for (size_t v = 0; v < moved.size(); v++)
      if (!moved[v] && on_volume(v, b)) {
        volume_dir dir(v);
        unlinkat(dir.fd.get(), b.c_str(), S_ISDIR(dst.st_mode) ? AT_REMOVEDIR : 0);
      }
  return 0;
}

}  // namespace tierfs
