/*
 * Reports type, permissions and, for a served array device, its size; any path parse_path does not
 * recognise gets ENOENT.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "array.h"
#include "fs.h"

namespace mdsim {

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);
  fs_path p = parse_path(path);
  st->st_nlink = 1;
  switch (p.node) {
    case node_kind::root:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case node_kind::mdcmd: st->st_mode = S_IFREG | 0200; return 0;
    case node_kind::mdstat: st->st_mode = S_IFREG | 0444; return 0;
    case node_kind::device: {
      md_array &a = array();
      std::lock_guard lock(a.io);
      // The check and the size are read under io, so both come from one state of the array.
      if (!serves_device(p.slot)) return -ENOENT;
      st->st_mode = S_IFREG | 0600;
      st->st_size = static_cast<off_t>(a.run[p.slot].size);
      st->st_blksize = 4096;
      // st_blocks counts 512-byte units: a 1 MiB device reports 2048.
      st->st_blocks = st->st_size / 512;
      return 0;
    }
    case node_kind::none: break;
  }
  return -ENOENT;
}

}  // namespace mdsim
