/* A clock that a test moves: preloaded into the daemon of a test bed world so that hours
 * pass in seconds, with the wall clock and the boot clock moved apart.
 *
 * The file named by FAKECLOCK_FILE holds two signed numbers of seconds, "WALL BOOT": the
 * first is added to the time of day (CLOCK_REALTIME and its kin, gettimeofday, time), the
 * second to the clocks that count since boot (CLOCK_MONOTONIC, CLOCK_BOOTTIME and their
 * coarse forms). CLOCK_MONOTONIC_RAW stays real: it is what measures how long a tool takes
 * to answer, and a hung tool must still be found out in real seconds. The file is read at
 * every call, so a test rewrites it in place (one write of the whole text) and the next
 * reading sees it.
 *
 * Both variables are removed from the environment at load, so the commands the daemon
 * runs see the real clock, as the tools of a real NAS do.
 *
 * Why not libfaketime: with a timestamp file it sets every clock, the monotonic and boot
 * clocks included, to the faked time of day, so a test cannot move the time of day without
 * moving the boot clock; and with FAKETIME_DONT_FAKE_MONOTONIC the boot clock does not move
 * at all. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static clock_gettime_fn real_clock_gettime;
static int offsets_fd = -1;

static void read_offsets(long long *wall, long long *boot) {
  *wall = *boot = 0;
  if (offsets_fd < 0) return;
  char buf[96];
  ssize_t n = pread(offsets_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  buf[n] = '\0';
  if (sscanf(buf, "%lld %lld", wall, boot) != 2) *wall = *boot = 0;
}

__attribute__((constructor)) static void fakeclock_init(void) {
  real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const char *path = getenv("FAKECLOCK_FILE");
  if (path) offsets_fd = open(path, O_RDONLY | O_CLOEXEC);
  unsetenv("FAKECLOCK_FILE");
  unsetenv("LD_PRELOAD");
}

int clock_gettime(clockid_t id, struct timespec *ts) {
  if (!real_clock_gettime) real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  int rc = real_clock_gettime(id, ts);
  if (rc != 0) return rc;
  long long wall, boot;
  read_offsets(&wall, &boot);
  switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
      ts->tv_sec += wall;
      break;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      ts->tv_sec += boot;
      break;
    default:
      break;
  }
  return 0;
}

int gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;  // glibc declares tv nonnull
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t *out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
