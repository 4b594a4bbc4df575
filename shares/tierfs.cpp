// The union file system interface. See tierfs.h.
#include "shares/tierfs.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "util/holders.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// The format attribute has the compiler check each call's arguments against fmt, as it does for
// printf.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return text;
}

// One request: open /mnt/user as a directory, one ioctl, close. Errors are logged on
// behalf of the named request.
int tierfs_request(const char *func, unsigned long code, const char *a, const char *b) {
  tierfs_buffer buf;
  // A name too long for the 260-byte buffer fails the way an ioctl would, with errno ENAMETOOLONG
  // and a logged line, and nothing is opened.
  if (!tierfs_fill_buffer(buf, a, b)) {
    errno = ENAMETOOLONG;
    if (b)
      ERR_AS(func, "ioctl: %s %s", a, b);
    else
      ERR_AS(func, "ioctl: %s", a);
    return -1;
  }
  // unique_fd closes the descriptor on each return; O_DIRECTORY makes the open fail when /mnt/user
  // is not a directory.
  unique_fd fd(open(user_mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    ERR_AS(func, "open");
    return -1;
  }
  if (ioctl(fd.get(), code, buf) < 0) {
    // Logging may change errno, so the ioctl's value is put back for the caller.
    int saved = errno;
    if (b)
      ERR_AS(func, "ioctl: %s %s", a, b);
    else
      ERR_AS(func, "ioctl: %s", a);
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace

std::string tierfs_user0_line(uint64_t mask, const char *extra) {
  return format("%s %s -disks %" PRIu64 " -o %s %s", tierfs_program, user0_mount, mask,
                tierfs_options, extra);
}

std::string tierfs_user_line(uint64_t mask, const char *remember, const char *extra) {
  return format("%s %s -disks %" PRIu64 " -o %s -o remember=%s %s", tierfs_program, user_mount,
                mask, tierfs_options, remember, extra);
}

bool tierfs_extra_ok(const char *extra) {
  // Empty text passes, and a single byte outside the allowed set refuses the whole text.
  for (const char *p = extra; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && !strchr(" ,=._:/+-", c)) return false;
  }
  return true;
}

bool tierfs_fill_buffer(tierfs_buffer &buf, const char *a, const char *b) {
  memset(buf, 0, sizeof buf);
  size_t la = strlen(a), lb = b ? strlen(b) : 0;
  // For example, "Media" alone needs 1+5+1 = 7 bytes, and a rename to "Films" adds 1+5+1 for 14. A
  // single name fits up to 258 characters.
  size_t need = 1 + la + 1 + (b ? 1 + lb + 1 : 0);
  if (need > sizeof buf) return false;
  // The memset leaves every terminator in place: a ends with a NUL at la+1, so b's "/" goes at
  // la+2 and its text starts at la+3.
  buf[0] = '/';
  memcpy(buf + 1, a, la);
  if (b) {
    buf[la + 2] = '/';
    memcpy(buf + la + 3, b, lb);
  }
  return true;
}

int tierfs_del_share_info(const char *name) {
  return tierfs_request(__func__, tierfs_del_share_info_request, name, nullptr);
}

int tierfs_mk_share(const char *name) {
  return tierfs_request(__func__, tierfs_mk_share_request, name, nullptr);
}

int tierfs_rm_share(const char *name) {
  return tierfs_request(__func__, tierfs_rm_share_request, name, nullptr);
}

int tierfs_mv_share(const char *old_name, const char *new_name) {
  return tierfs_request(__func__, tierfs_mv_share_request, old_name, new_name);
}
