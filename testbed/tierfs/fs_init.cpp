#include "fs.h"

namespace tierfs {

void *fs_init(fuse_conn_info *, fuse_config *cfg) {
  // The volumes change under the union too (the shuttle, writes straight to a disk):
  // nothing about names may be kept in the kernel.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // An open file lives on in its descriptor; renaming it to a hidden name instead would
  // leave stray files on the volumes.
  cfg->hard_remove = 1;
  return nullptr;
}

}  // namespace tierfs
