// The daemon's pid file and its lock. See pidfile.h.
#include "daemon/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"

int pid_file_fd = -1;

namespace {

pid_t read_pid(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  std::string_view t(text, static_cast<size_t>(n));
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  return parse_number<pid_t>(t, 1).value_or(0);
}

}  // namespace

int lock_pid_file(const char *path, pid_t *holder) {
  *holder = 0;
  unique_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    ERR("open: %s", path);
    return -2;
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *holder = read_pid(fd.get());
      return -1;
    }
    ERR("flock: %s", path);
    return -2;
  }
  return fd.release();
}

int write_pid_file(int fd, pid_t pid) {
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
  // Written over the old pid, then cut to length: a reader never finds the file empty.
  if (pwrite(fd, text, static_cast<size_t>(len), 0) != len || ftruncate(fd, len) < 0) {
    ERR("write: %s", pid_file_path);
    return -1;
  }
  return 0;
}
