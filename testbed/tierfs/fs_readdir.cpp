#include <sys/stat.h>

#include <cstring>

#include "fs.h"
#include "share.h"
#include "view.h"

namespace tierfs {

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
  std::string rel = rel_path(path);
  std::vector<dir_entry> entries;
  if (int r = list_dir(rel, entries); r < 0) return r;
  // Offsets are ignored and 0 is passed to fill, so libfuse takes the whole listing in one call.
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (const dir_entry &e : entries) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = e.type;
    // At the top level an exclusive share lists as a symlink, matching fs_getattr.
    if (rel.empty() && share_exclusive(e.name)) st.st_mode = S_IFLNK;
    // fill returns nonzero once its buffer is full.
    if (fill(buf, e.name.c_str(), &st, 0, fuse_fill_dir_flags(0))) break;
  }
  return 0;
}

}  // namespace tierfs
