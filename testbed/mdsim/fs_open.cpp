/*
 * Opens a file by making an fs_handle whose address becomes the FUSE file handle: mdcmd only for
 * writing, mdstat only for reading with its text taken now, and an array device only while served,
 * counted in opens and stamped with the generation.
 */
#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "array.h"
#include "fs.h"
#include "mdstat.h"

namespace mdsim {

int fs_open(const char *path, fuse_file_info *fi) {
  fs_path p = parse_path(path);
  int mode = fi->flags & O_ACCMODE;
  auto h = new fs_handle();
  h->node = p.node;
  switch (p.node) {
    case node_kind::mdcmd:
      if (mode != O_WRONLY) break;
      fi->fh = reinterpret_cast<uint64_t>(h);
      fi->direct_io = 1;
      return 0;
    case node_kind::mdstat:
      if (mode != O_RDONLY) break;
      h->text = mdstat_text();
      fi->fh = reinterpret_cast<uint64_t>(h);
      fi->direct_io = 1;
      return 0;
    case node_kind::device: {
      md_array &a = array();
      std::lock_guard lock(a.io);
      if (!serves_device(p.slot)) {
        delete h;
        return -ENOENT;
      }
      h->slot = p.slot;
      // fs_release compares this generation so that it drops only counts of the current start.
      h->generation = a.generation;
      a.opens[p.slot]++;
      fi->fh = reinterpret_cast<uint64_t>(h);
      fi->direct_io = 1;
      return 0;
    }
    case node_kind::root: delete h; return -EISDIR;
    case node_kind::none: delete h; return -ENOENT;
  }
  // Reached when mdcmd or mdstat is opened with the wrong access mode.
  delete h;
  return -EACCES;
}

}  // namespace mdsim
