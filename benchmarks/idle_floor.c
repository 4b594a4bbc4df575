/* The floor of the idle daemon's once-a-second cycle, for benchmarks/idle_daemon.py: the
 * system calls and tool calls a cycle cannot do without, and nothing else.
 *
 *     idle_floor SECONDS QUERY-DISKS SMART-DISKS
 *
 * Every second: the md driver's status read once (/proc/mdstat), /proc/stat read and the
 * CPU-load file written (its size, replaced by a rename), and the state query
 * ("platterctl /dev/NAME") of every disk in QUERY-DISKS (a comma list, started side by side
 * and then waited for); each SMART-DISKS disk gets one SMART read ("healthprobe IDENT -A")
 * every 30 seconds, spread over the cycles. Prints, for the whole run: the CPU seconds of
 * itself and of its children, the processes it started, and the bytes it wrote, alone and
 * with its children's. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static unsigned long long written, forks;

static void read_all(const char *path) {
  char buf[65536];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

static void write_cpuload(void) {
  static const char text[] =
      "[cpu]\nhost=1\nguest=0\n[cpu0]\nhost=1\nguest=0\n[cpu1]\nhost=1\nguest=0\n";
  int fd = open("/var/local/orvan/floor.ini.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text, sizeof text - 1);
  if (n > 0) written += (unsigned long long)n;
  close(fd);
  rename("/var/local/orvan/floor.ini.new", "/var/local/orvan/floor.ini");
}

static pid_t run(const char *tool, const char *a, const char *b) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(tool, tool, a, b, (char *)NULL);
    _exit(127);
  }
  if (pid > 0) forks++;
  return pid;
}

// A comma list; "-" is the empty one.
static int split(char *list, char **out, int max) {
  int n = 0;
  if (strcmp(list, "-") == 0) return 0;
  for (char *save = NULL, *t = strtok_r(list, ",", &save); t && n < max; t = strtok_r(NULL, ",", &save))
    out[n++] = t;
  return n;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SECONDS QUERY-DISKS SMART-DISKS\n", argv[0]);
    return 2;
  }
  int cycles = atoi(argv[1]);
  char *query[64], *smart[64];
  int nq = split(argv[2], query, 64), ns = split(argv[3], smart, 64);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int c = 0; c < cycles; c++) {
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    read_all("/proc/mdstat");
    read_all("/proc/stat");
    write_cpuload();
    pid_t pids[128];
    int np = 0;
    char dev[64];
    for (int i = 0; i < nq; i++) {
      snprintf(dev, sizeof dev, "/dev/%s", query[i]);
      pids[np++] = run("/usr/local/sbin/platterctl", dev, NULL);
    }
    for (int i = 0; i < ns; i++)
      if ((c + i) % 30 == 0) pids[np++] = run("/usr/local/sbin/healthprobe", smart[i], "-A");
    for (int i = 0; i < np; i++)
      if (pids[i] > 0) waitpid(pids[i], NULL, 0);
  }
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  // The bytes written by this process and the children it reaped (the tools' own writes),
  // as /proc/<pid>/io counts them for the daemon too.
  unsigned long long written_all = 0;
  FILE *io = fopen("/proc/self/io", "r");
  if (io) {
    char line[128];
    while (fgets(line, sizeof line, io))
      if (sscanf(line, "wchar: %llu", &written_all) == 1) break;
    fclose(io);
  }
  printf("self %.3f children %.3f forks %llu written %llu written_all %llu cycles %d\n",
         seconds(self.ru_utime) + seconds(self.ru_stime),
         seconds(children.ru_utime) + seconds(children.ru_stime), forks, written, written_all,
         cycles);
  return 0;
}
