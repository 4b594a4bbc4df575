#include "fs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "view.h"

namespace tierfs {

// The union's sums, in 4 KiB blocks whatever each volume's own block size.
int fs_statfs(const char *, struct statvfs *st) {
  constexpr unsigned long block_bytes = 4096;
  unsigned __int128 blocks = 0, bfree = 0, bavail = 0;
  memset(st, 0, sizeof *st);
  st->f_namemax = 255;
  for (size_t v = 0; v < view().volumes.size(); v++) {
    struct statvfs s;
    volume_dir dir(v);
    if (!dir.fd) continue;  // no longer mounted: not part of the union now
    if (fstatvfs(dir.fd.get(), &s) != 0) return -errno;
    blocks += static_cast<unsigned __int128>(s.f_blocks) * s.f_frsize;
    bfree += static_cast<unsigned __int128>(s.f_bfree) * s.f_frsize;
    bavail += static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize;
    st->f_files += s.f_files;
    st->f_ffree += s.f_ffree;
    st->f_favail += s.f_favail;
    if (s.f_namemax && s.f_namemax < st->f_namemax) st->f_namemax = s.f_namemax;
  }
  st->f_bsize = st->f_frsize = block_bytes;
  st->f_blocks = static_cast<fsblkcnt_t>(blocks / block_bytes);
  st->f_bfree = static_cast<fsblkcnt_t>(bfree / block_bytes);
  st->f_bavail = static_cast<fsblkcnt_t>(bavail / block_bytes);
  return 0;
}

}  // namespace tierfs
