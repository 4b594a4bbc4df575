// Going to the background for the test bed's FUSE programs (mdsim, tierfs): the command
// that starts one returns only once the program says its mount is in place, with that
// verdict as its exit status.
#ifndef TESTBED_BACKGROUND_H
#define TESTBED_BACKGROUND_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "util/holders.h"

namespace testbed {

inline unique_fd ready_read, ready_write;

// Forks; the parent stays until the child calls tell_ready, and exits with its verdict.
// false (in the caller) when the pipe or the fork fails.
inline bool go_background() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  ready_read.reset(ends[0]);
  ready_write.reset(ends[1]);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) {
    ready_write.reset();
    char c = 0;
    ssize_t n = read(ready_read.get(), &c, 1);
    _exit(n == 1 && c == 'y' ? 0 : 1);
  }
  ready_read.reset();
  setsid();
  // Keep no directory of whoever started us busy.
  [[maybe_unused]] int ignored = chdir("/");  // at worst that directory stays busy
  return true;
}

inline void tell_ready(bool ok) {
  if (!ready_write) return;
  char c = ok ? 'y' : 'n';
  [[maybe_unused]] ssize_t ignored = write(ready_write.get(), &c, 1);  // a gone parent needs none
  ready_write.reset();  // the parent's verdict: it exits now
}

inline void detach_stdio() {
  unique_fd dev_null(open("/dev/null", O_RDWR));
  if (!dev_null) return;
  dup2(dev_null.get(), 0);
  dup2(dev_null.get(), 1);
  dup2(dev_null.get(), 2);
  // Opened as 0, 1 or 2, it is one of the standard streams now and stays open.
  if (dev_null.get() <= 2) (void)dev_null.release();
}

}  // namespace testbed

#endif  // TESTBED_BACKGROUND_H
