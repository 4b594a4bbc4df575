/*
 * Flushes the array through array_flush for array device handles; any other handle succeeds at
 * once.
 */
#include "array.h"
#include "fs.h"

namespace mdsim {

int fs_fsync(const char *, int, fuse_file_info *fi) {
  return handle(fi)->node == node_kind::device ? array_flush() : 0;
}

}  // namespace mdsim
