// The daemon's pid file and its lock. See pidfile.h.
#include "daemon/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Whether pid is a running process called program.
bool runs_as(pid_t pid, const char *program) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char name[32] = {};
  ssize_t n = read(fd.get(), name, sizeof name - 1);
  if (n <= 0) return false;
  std::string_view seen(name, static_cast<size_t>(n));
  if (seen.back() == '\n') seen.remove_suffix(1);
  return seen == program;
}

// Whether the open file is still the one at path (nobody replaced it meanwhile).
bool still_at(int fd, const char *path) {
  struct stat open_st, path_st;
  return fstat(fd, &open_st) == 0 && lstat(path, &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

int lock_pid_file(const char *path, pid_t *holder, const char *program) {
  *holder = 0;
  // A squatter's file is replaced once; a second one in its place is no accident.
  for (int round = 0; round < 2; round++) {
    unique_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      ERR("open: %s", path);
      return -2;
    }
    // One an older daemon made readable by all is made root's alone.
    if (fchmod(fd.get(), 0600) < 0) ERR("fchmod: %s", path);
    int rc;
    while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      // Locked a file another start replaced meanwhile: the lock guards nothing.
      if (still_at(fd.get(), path)) return fd.release();
      continue;
    }
    if (errno != EWOULDBLOCK) {
      ERR("flock: %s", path);
      return -2;
    }
    pid_t named = read_pid(fd.get());
    // An empty file is a daemon's that is starting (it writes its pid once locked): only
    // root can make one here.
    if (named == 0 || runs_as(named, program)) {
      *holder = named;
      return -1;
    }
    INFO("%s: locked by a process that is not a running %s (the file names pid %d): replaced", path,
         program, static_cast<int>(named));
    if (still_at(fd.get(), path) && unlink(path) < 0 && errno != ENOENT) {
      ERR("unlink: %s", path);
      return -2;
    }
  }
  INFO("%s: locked again by a process that is not a running %s: not started", path, program);
  return -2;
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
