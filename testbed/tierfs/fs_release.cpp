#include <unistd.h>

#include "fs.h"

namespace tierfs {

int fs_release(const char*, fuse_file_info* fi) {
  fs_handle* h = handle(fi);
  if (h) close(h->fd);
  delete h;
  fi->fh = 0;
  return 0;
}

}  // namespace tierfs
