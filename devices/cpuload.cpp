// The CPU-load heartbeat. See cpuload.h.
#include "devices/cpuload.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "state/ini.h"
#include "state/publish.h"
#include "util/log.h"
#include "util/number.h"

namespace {

constexpr const char *proc_stat_path = "/proc/stat";
constexpr const char *cpuload_path = "/var/local/orvan/cpuload.ini";

// One "cpu" line: its table index (0 for the total) and its counters. False for any other
// line, or one whose label or numbers do not read.
bool parse_cpu_line(std::string_view line, size_t *index, uint64_t *idle, uint64_t *guest,
                    uint64_t *total) {
  if (!line.starts_with("cpu")) return false;
  size_t blank = line.find_first_of(" \t");
  std::string_view label = line.substr(3, blank == std::string_view::npos ? 0 : blank - 3);
  if (label.empty()) {
    *index = 0;
  } else if (auto n = parse_number<uint64_t>(label, 0, 999999)) {
    *index = *n + 1;
  } else {
    return false;
  }
  uint64_t field[10] = {};
  size_t count = 0;
  std::string_view rest = line.substr(blank == std::string_view::npos ? line.size() : blank);
  while (count < 10) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = 0;
    std::optional<uint64_t> v = leading_number(rest, &end);
    if (!v) return false;
    field[count++] = *v;
    rest.remove_prefix(end);
  }
  if (count < 4) return false;
  *idle = field[3];
  *guest = field[8] + field[9];
  // user, nice, system, idle, iowait, irq, softirq, steal: guest time is inside user.
  *total = 0;
  for (size_t i = 0; i < 8; i++) *total += field[i];
  return true;
}

unsigned long percent(uint64_t part, uint64_t whole) {
  uint64_t p = (part * 100 + whole / 2) / whole;
  return static_cast<unsigned long>(p > 100 ? 100 : p);
}

}  // namespace

std::string cpuload_step(cpuload_table &table, std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t k;
    uint64_t idle, guest, total;
    if (!line.starts_with("cpu")) {
      // The cpu lines come first and together: the first other line ends them.
      if (!first) break;
      continue;
    }
    if (!parse_cpu_line(line, &k, &idle, &guest, &total)) continue;
    first = false;
    if (k >= 4097) continue;  // no machine has that many: a line that does not read right
    if (table.cpus.size() <= k) table.cpus.resize(k + 1);
    cpu_ticks &c = table.cpus[k];
    if (c.seen && total > c.total && idle >= c.idle && guest >= c.guest) {
      uint64_t ticks = total - c.total, idle_ticks = idle - c.idle;
      if (idle_ticks > ticks) idle_ticks = ticks;
      c.host_load = percent(ticks - idle_ticks, ticks);
      c.guest_load = percent(guest - c.guest, ticks);
    }
    // Without ticks in between, or with counters that went backwards, the values last
    // shown stay; the new reading is the reference for the next one either way.
    c.seen = true;
    c.idle = idle;
    c.guest = guest;
    c.total = total;
    char head[32];
    if (k == 0)
      snprintf(head, sizeof head, "[cpu]\n");
    else
      snprintf(head, sizeof head, "[cpu%zu]\n", k - 1);
    DBG_AS("iwrite_cpuload", "i=%d %lu %lu", static_cast<int>(k), c.host_load, c.guest_load);
    char values[64];
    snprintf(values, sizeof values, "host=%lu\nguest=%lu\n", c.host_load, c.guest_load);
    out += head;
    out += values;
  }
  return out;
}

namespace {

cpuload_table heartbeat_table;  // the heartbeat thread's own
thread_local std::string cpuload_text;

int write_cpuload_text(FILE *f) {
  return fwrite(cpuload_text.data(), 1, cpuload_text.size(), f) == cpuload_text.size() ? 0 : -1;
}

std::string read_proc_stat() {
  std::ifstream in(proc_stat_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int iwrite_cpuload() {
  cpuload_text = cpuload_step(heartbeat_table, read_proc_stat());
  if (cpuload_text.empty()) return 0;
  return update_ini("cpuload", write_cpuload_text);
}

namespace {

// The file rewritten, and posted even when its text did not change: the GUI takes a
// second's cpuload message as the sign that the daemon lives (on an idle machine the
// figures often stay the same, and an unchanged file is not moved, so not published).
void beat() {
  struct stat before, after;
  bool had = stat(cpuload_path, &before) == 0;
  if (iwrite_cpuload() < 0 || !had || stat(cpuload_path, &after) < 0) return;
  // a changed file was renamed into place (a new inode) and the watcher posts it
  if (after.st_ino == before.st_ino) publish(state_dir, "cpuload.ini");
}

}  // namespace

void pheartbeat() {
  int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (fd < 0) {
    ERR("timerfd_create");
    exit(1);
  }
  itimerspec every_second{};
  every_second.it_value.tv_sec = 1;
  every_second.it_interval.tv_sec = 1;
  if (timerfd_settime(fd, 0, &every_second, nullptr) < 0) {
    ERR("timerfd_settime");
    exit(1);
  }
  // The first file shows the first second, not the time since boot.
  cpuload_step(heartbeat_table, read_proc_stat());
  for (;;) {
    uint64_t expiries;
    ssize_t n = read(fd, &expiries, sizeof expiries);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof expiries)) {
      ERR("timerfd read");
      exit(1);
    }
    beat();
  }
}
