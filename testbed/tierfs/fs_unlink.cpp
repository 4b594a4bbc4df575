#include <cerrno>

#include "fs.h"
#include "view.h"

namespace tierfs {

// Every copy goes, so that none hidden behind the first shows up in its place.
int fs_unlink(const char *path) {
  std::string rel = rel_path(path);
  if (is_share(rel)) return -EPERM;  // a share goes with rmdir
  return change_every_copy(rel, [&](const volume_dir &dir) {
    return unlinkat(dir.fd.get(), rel.c_str(), 0);
  });
}

}  // namespace tierfs
