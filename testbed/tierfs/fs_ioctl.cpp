#include <cerrno>
#include <cstring>

#include "fs.h"
#include "log.h"
#include "share.h"
#include "view.h"

namespace tierfs {

namespace {

// "/" name NUL at `at` within the buffer; the name, and `at` moved past the NUL.
bool read_name(const char *data, size_t size, size_t &at, std::string &name) {
  if (at >= size || data[at] != '/') return false;
  const char *start = data + at + 1;
  const void *nul = memchr(start, '\0', size - at - 1);
  if (!nul) return false;
  name.assign(start, static_cast<const char *>(nul));
  at += 1 + name.size() + 1;
  return valid_component(name);
}

}  // namespace

int control(unsigned cmd, const char *data, size_t size) {
  std::string a, b;
  size_t at = 0;
  if (!read_name(data, size, at, a)) return -EINVAL;
  if (cmd == mv_share && !read_name(data, size, at, b)) return -EINVAL;
  int r;
  switch (cmd) {
    case del_share_info: share_forget(a); return 0;
    case mk_share: r = share_make(a, 0777, 0, 0, true); break;
    case rm_share: r = share_remove(a); break;
    case mv_share: r = share_move(a, b); break;
    default: return -ENOTTY;
  }
  if (r < 0) logf(LOG_WARNING, "request %x %s %s: %s", cmd, a.c_str(), b.c_str(), strerror(-r));
  return r;
}

int fs_ioctl(const char *path, unsigned int cmd, void *, fuse_file_info *, unsigned int flags,
             void *data) {
  if (rel_path(path) != "") return -ENOTTY;
  if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
  if (cmd != del_share_info && cmd != mk_share && cmd != rm_share && cmd != mv_share)
    return -ENOTTY;
  // Shares are the administrator's: anyone may open the root, only root may change it.
  if (fuse_get_context()->uid != 0) return -EPERM;
  if (!data) return -EINVAL;
  return control(cmd, static_cast<const char *>(data), control_size);
}

}  // namespace tierfs
