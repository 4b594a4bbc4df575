#include "fs.h"

namespace mdsim {

void *fs_init(fuse_conn_info *, fuse_config *cfg) {
  // Files come and go with the array's start and stop: nothing the kernel may keep.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  return nullptr;
}

}  // namespace mdsim
