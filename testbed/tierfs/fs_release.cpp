#include <unistd.h>

#include "fs.h"

namespace tierfs {

int fs_release(const char *, fuse_file_info *fi) {
  delete handle(fi);  // closes the file
  fi->fh = 0;
  return 0;
}

}  // namespace tierfs
