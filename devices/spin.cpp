// Spin control and SMART polling. See spin.h.
//
// A cycle is a fixed order of passes over the device table: activity (counters, and a state
// query for disks believed spun down), spin-up, SMART, spin-down. A pass that starts
// commands is followed by one that collects them all before the next begins, so no command
// outlives its pass and a record holds at most one command at a time.
//
// The poller's and the spin commands' cycles wait for their tools with the state lock
// released (spin_waits_unlocked), so a disk that stops answering holds up no request. While
// the lock is out, anything may happen to the table: a refresh rescans it (the vector may
// grow and move), a disk goes away or comes back under another name, a Stop or a Start
// runs, another cycle runs. So:
// - a pass keeps no reference or index across the wait: it keeps each tool's disk by name
//   and id, and finds the record again once the lock is back (answered_record); an answer
//   whose disk is gone or renamed meanwhile is dropped;
// - the names of the disks with a tool out are listed (tools_out): a cycle that holds the
//   lock throughout (a request's refresh, a Stop's spin-up) leaves those disks out of every
//   pass, and a cycle that may wait unlocked first waits until no tool is out, so no disk
//   ever has two tools at once and a command acts on the state the other cycle left.
#include "devices/spin.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/hooks.h"
#include "devices/inventory.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/number.h"
#include "util/stream.h"
#include "util/text.h"
#include "util/worker.h"

namespace {

constexpr const char *platterctl = "/usr/local/sbin/platterctl";
constexpr const char *healthprobe = "/usr/local/sbin/healthprobe";

// Longer delays are taken as this: a year is "never" in all but name, and every sum of
// times stays far from overflowing.
constexpr uint64_t max_delay = 366ull * 24 * 3600;

bool in_use(const device &d) { return d.presence != device_free; }

// The slot's device when one claims it and is not gone.
device *claimed_in_slot(int slot) {
  device *d = device_in_slot(slot);
  return d && in_use(*d) ? d : nullptr;
}

bool claimed_by_array(const device &d) { return d.claims && is_array_slot(d.slot); }

// Whether a slot's group list shares a word with `groups`.
bool slot_in_groups(int slot, const char *groups) {
  const char *mine = get_var("diskSpinupGroup.%i", slot);
  return mine && *mine && words_intersect(mine, groups);
}

// Reads a whole number from `text` (digits only, to its end), saturating at `limit`; false
// for anything else.
bool plain_number(std::string_view text, uint64_t limit, uint64_t *out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // digits only: what the parser refuses is beyond the limit
  *out = parse_number<uint64_t>(text, 0, limit).value_or(limit);
  return true;
}

// The number that begins `text` after any blanks: digits only, at most `digits` of them.
bool number_after_blanks(std::string_view text, size_t digits, int *out) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++;
  if (j == i || j - i > digits) return false;
  uint64_t v = 0;
  plain_number(text.substr(i, j - i), 1000000, &v);
  *out = static_cast<int>(v);
  return true;
}

// The commands of one pass share one deadline: they run side by side. Measured on the raw
// clock: how long a tool takes is real time whatever the time of day says.
struct pass_clock {
  timespec start;
  explicit pass_clock() { clock_gettime(CLOCK_MONOTONIC_RAW, &start); }
  int left(int bound_ms) const {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    int64_t used = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return used >= bound_ms ? 0 : static_cast<int>(bound_ms - used);
  }
};

// The disks with a tool out, by name (a tool addresses /dev/<name>), once per tool; read
// and changed only under the state lock. Every change that empties it wakes tools_back.
std::vector<std::string> tools_out;
pthread_cond_t tools_back = PTHREAD_COND_INITIALIZER;
// Whether this thread's cycles wait for their tools with the state lock released.
thread_local bool waits_unlocked = false;

bool tool_out(const device &d) {
  return std::find(tools_out.begin(), tools_out.end(), d.name) != tools_out.end();
}

void mark_out(const std::string &name) { tools_out.push_back(name); }

void mark_back(const std::string &name) {
  if (auto it = std::find(tools_out.begin(), tools_out.end(), name); it != tools_out.end())
    tools_out.erase(it);
  if (tools_out.empty()) pthread_cond_broadcast(&tools_back);
}

// A device a pass may act on: in use, and without a tool of another cycle out.
bool in_reach(const device &d) { return in_use(d) && !tool_out(d); }

// Before a pass that may start tools, a cycle that waits unlocked lets every tool out end
// (each is bounded by its deadline): it then decides on what they left, and never starts a
// second tool on a disk. A cycle that holds the lock throughout cannot wait for them (their
// answers need the lock) and leaves their disks out instead.
void wait_for_tools_back() {
  if (!waits_unlocked) return;
  while (!tools_out.empty()) pthread_cond_wait(&tools_back, &state_lock);
}

// A tool started by a pass, with the disk it was started for.
struct tool_run {
  std::string name, id;
  stream *s = nullptr;
  int rc = -1;
  bool killed = false;
  std::string output;
};

tool_run started(const device &d, stream *s) {
  tool_run r;
  r.name = d.name;
  r.id = d.id;
  r.s = s;
  return r;
}

// Waits for the tools of one pass, side by side under one deadline, with the state lock
// released where the cycle may; every stream is closed on return. A tool that does not
// end in time is killed.
void wait_for_runs(std::vector<tool_run> &runs, int timeout_ms) {
  if (runs.empty()) return;
  for (const tool_run &r : runs) mark_out(r.name);
  {
    std::optional<unlocked_scope> released;
    if (waits_unlocked) released.emplace(state_lock, __func__, __LINE__);
    pass_clock clock;
    for (tool_run &r : runs)
      r.rc = stream_close_within(r.s, clock.left(timeout_ms), &r.output, &r.killed);
  }
  for (tool_run &r : runs) {
    r.s = nullptr;
    mark_back(r.name);
  }
}

// The record of a tool's disk once the lock is back, with the killed tool's line logged
// (on behalf of `func`, as it always was) and the disk left alone from then on; nullptr
// when the disk is gone or renamed.
device *answered(const tool_run &r, const char *what, const char *func) {
  int i = answered_record(devices, r.name, r.id);
  device *d = i < 0 ? nullptr : &devices[static_cast<size_t>(i)];
  if (r.killed) {
    errno = ETIMEDOUT;
    ERR_AS(func, "%s /dev/%s: no answer in time, killed", what, r.name.c_str());
    if (d) {
      d->no_spin_control = 1;
      d->unresponsive = 1;
    }
  }
  return d;
}

bool read_sysfs_stat(const device &d, uint64_t f[8]) {
  std::string disk = "/sys/block/" + d.name;
  std::string path = disk + "/" + d.name + partition_suffix(d.name.c_str()) + "/stat";
  unique_file file(fopen(path.c_str(), "re"));
  // A disk without partition 1 (a new one, say) has the whole disk's counters: without any
  // it would count as busy for ever and never spin down.
  if (!file) file.reset(fopen((disk + "/stat").c_str(), "re"));
  if (!file) return false;
  unsigned long long v[8];
  if (fscanf(file.get(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
             &v[4], &v[5], &v[6], &v[7]) != 8)
    return false;
  for (int i = 0; i < 8; i++) f[i] = v[i];
  return true;
}

bool counter_var(const char *key, int slot, uint64_t *out) {
  const char *v = get_var("%s.%i", key, slot);
  return v && plain_number(v, UINT64_MAX, out);
}

// What the poller gathered without the lock for the next cycle.
spin_answers offered;
// Spin-downs asked for by command so far: a SMART read gathered without the lock is not
// started once one came in after the plan (it might reach a disk the command just spun
// down).
std::atomic<unsigned> spindown_commands{0};

bool believed_down(const device &d) {
  return in_use(d) && !d.spun_up && d.last_io == 0 && !d.unresponsive;
}

// The state query's answer for a disk believed spun down.
void take_query(device &d, int rc, bool killed, uint64_t now) {
  if (killed) {
    errno = ETIMEDOUT;
    ERR("platterctl /dev/%s: no answer in time, killed", d.name.c_str());
    d.no_spin_control = 1;
    d.unresponsive = 1;
  } else if (rc == 0) {
    d.last_io = now;  // awake: something spun it up behind our back
  }
  // 2 is standby; anything else tells nothing, and changes nothing.
}

const spin_answers::query *offered_query(const spin_answers &offer, const device &d) {
  for (const auto &q : offer.queries)
    if (q.name == d.name) return &q;
  return nullptr;
}

// A SMART read the poller gathered for a disk that still spins: collected as the cycle's
// own would be. False when there is none.
bool take_offered_read(spin_answers &offer, device &d) {
  for (auto &r : offer.reads) {
    if (r.name != d.name || !r.ran || !d.spun_up) continue;
    r.ran = false;  // taken once
    if (r.killed) {
      errno = ETIMEDOUT;
      ERR("healthprobe /dev/%s: no answer in time, killed", d.name.c_str());
      d.no_spin_control = 1;
      d.unresponsive = 1;
    } else {
      collect_smart(d, r.output);
    }
    return true;
  }
  return false;
}

// The state query of a disk believed spun down, started for every such disk at once (or
// taken from what the poller gathered).
void query_spun_down(spin_answers &offer, uint64_t now) {
  wait_for_tools_back();
  std::vector<tool_run> runs;
  for (device &d : devices) {
    if (!believed_down(d) || tool_out(d)) continue;
    if (const spin_answers::query *q = offered_query(offer, d)) {
      take_query(d, q->status, q->killed, now);
      continue;
    }
    if (stream *s = stream_open("exec %s /dev/%s 2>&1", platterctl, d.name.c_str()))
      runs.push_back(started(d, s));
  }
  wait_for_runs(runs, query_timeout_ms);
  for (const tool_run &r : runs)
    if (device *d = answered(r, "platterctl", "take_query"); d && !r.killed)
      take_query(*d, r.rc, false, now);
}

}  // namespace

uint64_t boot_seconds() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 1;
}

int64_t seconds_since(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }

uint64_t counter_since_base(uint64_t count, uint64_t *base) {
  if (count < *base) *base = 0;
  return count - *base;
}

bool note_io_total(uint64_t *io_total, uint64_t total) {
  bool grew = total > *io_total;
  *io_total = total;
  return grew;
}

uint64_t delay_seconds(const char *setting) {
  uint64_t d = 0;
  if (!setting || !plain_number(setting, max_delay, &d) || d == 0) return 0;
  uint64_t s = d < 10 ? d * 3600 : d * 60;
  return s < max_delay ? s : max_delay;
}

int parse_smart_temperature(std::string_view output, int *temp) {
  bool found = false, in_table = false;
  size_t column = 0;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.find("Device is in STANDBY mode") != std::string_view::npos) return 1;
    if (!in_table) {
      int t;
      static constexpr std::string_view current = "Current Drive Temperature:";
      static constexpr std::string_view plain = "Temperature:";
      // "N/A" and the like are no temperature: the line is passed over.
      if (line.starts_with(current) && number_after_blanks(line.substr(current.size()), 3, &t)) {
        *temp = t;
        found = true;
      } else if (line.starts_with(plain) && number_after_blanks(line.substr(plain.size()), 3, &t)) {
        *temp = t;
        found = true;
      }
      if (size_t at = line.find("RAW_VALUE"); at != std::string_view::npos) {
        in_table = true;
        column = at;
      }
      continue;
    }
    int id, t;
    if (!number_after_blanks(line, 3, &id) || (id != 190 && id != 194)) continue;
    // A line too short for the column, or without digits there, gives nothing.
    if (line.size() <= column || !number_after_blanks(line.substr(column), 3, &t)) continue;
    if (line[column] == ' ' || line[column] == '\t') continue;
    *temp = t;
    found = true;
  }
  return found ? 0 : -1;
}

int get_device_stats(device &d, uint64_t *sectors_read, uint64_t *sectors_written) {
  if (claimed_by_array(d)) {
    uint64_t r, w;
    if (!counter_var("rdevReads", d.slot, &r) || !counter_var("rdevWrites", d.slot, &w)) return -1;
    d.reads = r;
    d.writes = w;
    *sectors_read = r * 8;
    *sectors_written = w * 8;
  } else {
    uint64_t f[8];
    if (!read_sysfs_stat(d, f)) return -1;
    d.reads = f[0];
    d.writes = f[4];
    *sectors_read = f[2];
    *sectors_written = f[6];
  }
  uint64_t reads = counter_since_base(d.reads, &d.reads_base);
  uint64_t writes = counter_since_base(d.writes, &d.writes_base);
  if (d.claims) {
    put_var("rdevNumReads.%i=%" PRIu64, d.slot, reads);
    put_var("rdevNumWrites.%i=%" PRIu64, d.slot, writes);
  }
  return 0;
}

const char *device_spinup_group(const device &d) {
  if (!d.claims || !var_is("spinupGroups", "yes")) return nullptr;
  const char *g = get_var("diskSpinupGroup.%i", d.slot);
  return g && *g ? g : nullptr;
}

uint64_t device_spindown_delay(const device &d) {
  const char *own = d.claims ? get_var("diskSpindownDelay.%i", d.slot) : nullptr;
  // A negative (or unset, or unreadable) per-slot delay means the global one.
  uint64_t v;
  if (own && plain_number(own, max_delay, &v)) return delay_seconds(own);
  return delay_seconds(get_var("spindownDelay"));
}

uint64_t device_lastio_group(const device &d, const char *groups) {
  uint64_t latest = d.last_io;
  if (!groups) return latest;
  for (int slot = 0; slot < slot_count; slot++) {
    device *m = claimed_in_slot(slot);
    if (m && slot_in_groups(slot, groups) && m->last_io > latest) latest = m->last_io;
  }
  return latest;
}

bool device_matches_pool(const device &d, const char *target) {
  if (!target || !*target) return true;
  std::string_view ident = d.ident;
  if (strcmp(target, "disk") == 0 && (ident == "parity" || ident == "parity2")) return true;
  if (size_t tilde = ident.rfind('~'); tilde != std::string_view::npos) {
    ident = ident.substr(0, tilde);
  } else {
    while (!ident.empty() && ident.back() >= '0' && ident.back() <= '9') ident.remove_suffix(1);
  }
  return ident == target;
}

void device_spinup(device &d, const char *groups, uint64_t now) {
  if (groups) {
    for (int slot = 0; slot < slot_count; slot++)
      if (device *m = claimed_in_slot(slot); m && !tool_out(*m) && slot_in_groups(slot, groups))
        device_spinup(*m, nullptr, now);
    return;
  }
  if (d.no_spin_control || d.last_io != 0) return;
  INFO("spinning up /dev/%s", d.name.c_str());
  if (d.pending) {
    ERR("device_spinup: stream already open: %s", d.name.c_str());
  } else {
    d.pending = stream_open("exec %s /dev/%s up 2>&1", platterctl, d.name.c_str());
    if (!d.pending) ERR("device_spinup: stream did not open: %s", d.name.c_str());
  }
  d.last_io = now;
}

bool member_delay_over(const device &m, uint64_t group_last_io, uint64_t now) {
  uint64_t delay = device_spindown_delay(m);
  return delay != 0 && seconds_since(now, group_last_io) > static_cast<int64_t>(delay);
}

namespace {

// The spin-down of one device, or of its group. By delay, a member whose own delay is
// "never" or not yet over (counted from the group's latest activity) stays up.
void spindown(device &d, const char *groups, bool by_delay, uint64_t now) {
  if (groups) {
    uint64_t since = device_lastio_group(d, groups);
    for (int slot = 0; slot < slot_count; slot++) {
      device *m = claimed_in_slot(slot);
      if (!m || tool_out(*m) || !slot_in_groups(slot, groups)) continue;
      if (by_delay && !member_delay_over(*m, since, now)) continue;
      spindown(*m, nullptr, false, now);
    }
    return;
  }
  if (d.no_spin_control || d.last_io == 0) return;
  INFO("spinning down /dev/%s", d.name.c_str());
  if (d.pending) {
    ERR("device_spindown: stream already open: %s", d.name.c_str());
  } else {
    d.pending = stream_open("exec %s /dev/%s down 2>&1", platterctl, d.name.c_str());
    if (!d.pending) ERR("device_spindown: stream did not open: %s", d.name.c_str());
  }
  d.last_io = 0;
}

}  // namespace

void device_spindown(device &d, const char *groups) { spindown(d, groups, false, boot_seconds()); }

void device_read_smart(device &d) {
  const char *options = d.smart_enabled ? "-A" : "-s on -A";
  d.smart_enabled = 1;
  if (d.pending) {
    ERR("device_read_smart: stream already open: %s", d.name.c_str());
    return;
  }
  // The output comes back through the pipe and is written whole by collect_smart.
  d.pending = stream_open("exec %s '%s' '%s' 2>/dev/null", healthprobe,
                          shell_quote(d.ident.c_str()), options);
  if (!d.pending) ERR("device_read_smart: stream did not open: %s", d.name.c_str());
}

void collect_smart(device &d, std::string_view output) {
  // The file is the device's last answer, replaced whole: a reader never sees half of one.
  if (mkdir(smart_dir, 0755) < 0 && errno != EEXIST) ERR("mkdir: %s", smart_dir);
  std::string path = std::string(smart_dir) + "/" + d.ident;
  atomic_file f;
  if (f.open(path.c_str()) < 0) {
    ERR("open: %s", f.temp_path().c_str());
    return;
  }
  fwrite(output.data(), 1, output.size(), f.file());
  if (f.commit(__func__) < 0) return;
  int t = 0;
  d.temp_known = parse_smart_temperature(output, &t) == 0 ? 1 : 0;
  if (d.temp_known) d.temp = t;
}

void reset_io_counters() {
  for (device &d : devices) {
    d.reads_base = d.reads;
    d.writes_base = d.writes;
    if (d.claims && in_use(d)) {
      put_var("rdevNumReads.%i=0", d.slot);
      put_var("rdevNumWrites.%i=0", d.slot);
    }
  }
}

void learn_spin_states() {
  std::vector<std::pair<size_t, stream *>> queries;
  for (size_t i = 0; i < devices.size(); i++) {
    device &d = devices[i];
    if (!in_use(d)) continue;
    // The counters as they stand are no activity: the poller counts from here.
    uint64_t r, w;
    if (get_device_stats(d, &r, &w) == 0) note_io_total(&d.io_total, r + w);
    if (stream *s = stream_open("exec %s /dev/%s 2>&1", platterctl, d.name.c_str()))
      queries.emplace_back(i, s);
  }
  pass_clock clock;
  for (auto &[i, s] : queries) {
    device &d = devices[i];
    bool killed = false;
    // 2 is standby; a disk that does not answer in time is believed spinning, as at boot.
    if (stream_close_within(s, clock.left(query_timeout_ms), nullptr, &killed) != 2 || killed)
      continue;
    d.spun_up = 0;
    d.last_io = 0;
    d.temp_known = 0;
    INFO("%s: in standby, taken as it is", d.name.c_str());
  }
}

spin_answers plan_spin_answers(bool smart_cycle) {
  spin_answers a;
  a.spindowns = spindown_commands.load();
  for (device &d : devices) {
    if (tool_out(d)) continue;
    if (believed_down(d)) {
      spin_answers::query q;
      q.name = d.name;
      a.queries.push_back(q);
      mark_out(d.name);
    }
    if (smart_cycle && in_use(d) && !d.unresponsive && d.spun_up && !d.pending) {
      spin_answers::smart_read r;
      r.name = d.name;
      r.ident = d.ident;
      r.options = d.smart_enabled ? "-A" : "-s on -A";
      a.reads.push_back(r);
      mark_out(d.name);
      d.smart_enabled = 1;
    }
  }
  return a;
}

void gather_spin_answers(spin_answers &a) {
  std::vector<stream *> started;
  for (auto &q : a.queries)
    started.push_back(stream_open("exec %s /dev/%s 2>&1", platterctl, q.name.c_str()));
  pass_clock clock;
  for (size_t i = 0; i < a.queries.size(); i++)
    if (started[i])
      a.queries[i].status = stream_close_within(started[i], clock.left(query_timeout_ms), nullptr,
                                                &a.queries[i].killed);
  started.clear();
  if (spindown_commands.load() != a.spindowns) return;
  for (auto &r : a.reads)
    started.push_back(stream_open("exec %s '%s' '%s' 2>/dev/null", healthprobe,
                                  shell_quote(r.ident.c_str()), r.options.c_str()));
  pass_clock reads;
  for (size_t i = 0; i < a.reads.size(); i++) {
    if (!started[i]) continue;
    stream_close_within(started[i], reads.left(command_timeout_ms), &a.reads[i].output,
                        &a.reads[i].killed);
    a.reads[i].ran = true;
  }
}

void offer_spin_answers(spin_answers &&a) {
  for (const auto &q : a.queries) mark_back(q.name);
  for (const auto &r : a.reads) mark_back(r.name);
  offered = std::move(a);
}

namespace {

// What one refresh was asked to do: which devices a spin command names, and when it runs.
struct poll_request {
  int mode;
  const char *target;
  uint64_t now;

  bool names(const device &d, int one, int pool) const {
    return (mode == one && target && d.ident == target) ||
           (mode == pool && device_matches_pool(d, target));
  }
  bool asks_up(const device &d) const { return names(d, poll_spinup, poll_spinup_pool); }
  bool asks_down(const device &d) const { return names(d, poll_spindown, poll_spindown_pool); }
};

bool woke_by_itself(const device &d) { return !d.spun_up && d.last_io != 0; }

// Waits for the answer of every device with a command running, all under one deadline (the
// commands ran side by side), and hands each to `answer` as the wait left it (a killed one
// marked unresponsive). The device is found again by name: the table may have changed.
template <typename Answer>
void collect_pending(const char *what, int timeout_ms, Answer answer) {
  std::vector<tool_run> runs;
  for (device &d : devices) {
    if (!d.pending) continue;
    runs.push_back(started(d, d.pending));
    d.pending = nullptr;
  }
  wait_for_runs(runs, timeout_ms);
  for (const tool_run &r : runs) {
    device *d = answered(r, what, "collect");
    if (d) answer(*d, r.killed ? -1 : r.rc, r.output);
  }
}

// I/O since the last refresh is activity; a disk whose counters cannot be read and that
// spins is taken as active. Then the disks believed asleep are asked.
void note_activity(spin_answers &offer, const poll_request &r) {
  wait_for_tools_back();
  for (device &d : devices) {
    if (!in_reach(d)) continue;
    uint64_t reads, writes;
    if (get_device_stats(d, &reads, &writes) == 0) {
      if (note_io_total(&d.io_total, reads + writes)) d.last_io = r.now;
    } else if (d.spun_up) {
      d.last_io = r.now;
    }
  }
  query_spun_down(offer, r.now);
}

// Spin-up of what woke by itself, or what was asked for, and the answers.
void spin_up_woken_and_asked(const poll_request &r) {
  wait_for_tools_back();
  for (device &d : devices)
    if (in_reach(d) && (woke_by_itself(d) || r.asks_up(d)))
      device_spinup(d, device_spinup_group(d), r.now);
  collect_pending("platterctl up", spinup_timeout_ms, [](device &d, int rc, const std::string &) {
    if (rc == 0) return;
    if (rc != -1) INFO("platterctl /dev/%s up: %d", d.name.c_str(), rc);
    d.no_spin_control = 1;
    // It may still sleep: no SMART read may wake it. The state query tells, next cycle.
    d.last_io = 0;
  });
}

// SMART, only from disks that spin: those that woke, were asked for, or all on a SMART cycle.
void read_smart_of_spinning(spin_answers &offer, const poll_request &r) {
  wait_for_tools_back();
  for (device &d : devices) {
    if (!in_reach(d) || d.unresponsive) continue;
    if (!woke_by_itself(d) && !r.asks_up(d) && !(d.spun_up && r.mode == poll_smart)) continue;
    // A disk asked for but not spun up by us (no spin control, or a failed spin-up) stays
    // asleep: reading SMART would wake it.
    if (!d.spun_up && d.last_io == 0) continue;
    if (r.mode != poll_smart) INFO("read SMART /dev/%s", d.name.c_str());
    if (take_offered_read(offer, d)) continue;
    device_read_smart(d);
  }
  collect_pending("healthprobe", command_timeout_ms,
                  [](device &d, int, const std::string &output) {
                    // killed for want of an answer: already marked unresponsive
                    if (!d.unresponsive) collect_smart(d, output);
                    d.spun_up = 1;
                  });
}

// Spin-down, asked for or by delay, and the answers.
void spin_down_asked_and_idle(const poll_request &r) {
  wait_for_tools_back();
  for (device &d : devices) {
    if (!in_reach(d) || d.last_io == 0) continue;
    if (r.asks_down(d)) {
      spindown(d, device_spinup_group(d), false, r.now);
      continue;
    }
    uint64_t delay = device_spindown_delay(d);
    const char *groups = device_spinup_group(d);
    if (delay && seconds_since(r.now, device_lastio_group(d, groups)) > static_cast<int64_t>(delay))
      spindown(d, groups, true, r.now);
  }
  uint64_t now = r.now;
  collect_pending("platterctl down", command_timeout_ms,
                  [now](device &d, int rc, const std::string &) {
                    if (rc == 0) {
                      d.spun_up = 0;
                      d.temp_known = 0;
                      return;
                    }
                    if (rc != -1) INFO("platterctl /dev/%s down: %d", d.name.c_str(), rc);
                    d.last_io = now;
                    d.no_spin_control = 1;
                  });
}

}  // namespace

void poll_devices(int mode, const char *target) {
  // The poller's answers are for this cycle only: taken now, before any wait lets another
  // cycle in.
  spin_answers offer = std::move(offered);
  offered = spin_answers();
  // The counters a refresh left are up to a second old: a spin-down judged by them would
  // leave the I/O of that second to the next refresh, which would take it for the disk
  // waking up and read its SMART, waking it for real.
  if (mode == poll_spindown || mode == poll_spindown_pool) {
    spindown_commands++;
    wait_for_tools_back();
    devices_hooks.refresh_io_counters();
  }
  wait_for_tools_back();  // the cycle's time is taken once the disks are its own
  poll_request r{mode, target, boot_seconds()};
  note_activity(offer, r);
  spin_up_woken_and_asked(r);
  read_smart_of_spinning(offer, r);
  spin_down_asked_and_idle(r);
}

spin_waits_unlocked::spin_waits_unlocked() : saved(waits_unlocked) { waits_unlocked = true; }
spin_waits_unlocked::~spin_waits_unlocked() { waits_unlocked = saved; }

int answered_record(const std::vector<device> &table, std::string_view name, std::string_view id) {
  for (size_t i = 0; i < table.size(); i++) {
    const device &d = table[i];
    if (d.presence != device_free && d.name == name && d.id == id) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The pool a spin command names, copied: the variable table's value is only borrowed.
std::string pool_target(bool *given) {
  const char *pool = get_var("poolName");
  *given = pool != nullptr;
  return or_empty(pool);
}

// A spin command's work, owned by its thread: the cycle it asks for, and the request it
// answers once the cycle and the refresh after it are done.
struct spin_job {
  int mode;
  std::string target;
  bool has_target;
  unique_fd sock;
};

// One spin command at a time: a second one waits for the first to end, then acts on what
// it left (a spin-up posted while a spin-down runs spins the disks up again afterwards).
std::mutex spin_commands;

void spin_cycle(const spin_job &job) {
  poll_devices(job.mode, job.has_target ? job.target.c_str() : nullptr);
}

// What the dispatcher does after a command that finished in place.
void after_spin_cycle() {
  put_var("fsProgress=");
  devices_hooks.refresh_after_command();
}

void pspin_command(spin_job &job) {
  {
    std::lock_guard<std::mutex> one_at_a_time(spin_commands);
    locked_scope guard(state_lock);
    {
      spin_waits_unlocked unlocked;
      spin_cycle(job);
    }
    after_spin_cycle();
  }
  // Closing waits for the client to close its side: never with the state lock held.
  if (job.sock) devices_hooks.finish_connection(std::move(job.sock));
}

// The command's cycle runs on a thread of its own that owns the request: the accept loop
// goes on serving requests while the disks answer (a hung one takes the tool's deadline).
int start_spin_command(int mode, const char *target) {
  auto job = std::make_unique<spin_job>();
  job->mode = mode;
  job->has_target = target != nullptr;
  job->target = or_empty(target);
  job->sock = devices_hooks.take_connection();
  if (start_worker(pspin_command, job, create_spin_thread)) return 1;
  // No thread: the cycle runs here, under the request's lock throughout.
  spin_cycle(*job);
  after_spin_cycle();
  if (job->sock) devices_hooks.finish_connection(std::move(job->sock));
  return 0;
}

}  // namespace

thread_maker create_spin_thread = pthread_create;

int cmdSpinupAll(const char *value) {
  bool given;
  std::string pool = pool_target(&given);
  put_var("poolName");
  if (!value || strcmp(value, "Apply") != 0) return 0;
  return start_spin_command(poll_spinup_pool, given ? pool.c_str() : nullptr);
}

int cmdSpindownAll(const char *value) {
  bool given;
  std::string pool = pool_target(&given);
  put_var("poolName");
  if (!value || strcmp(value, "Apply") != 0) return 0;
  return start_spin_command(poll_spindown_pool, given ? pool.c_str() : nullptr);
}

int cmdSpinup(const char *value) { return start_spin_command(poll_spinup, or_empty(value)); }

int cmdSpindown(const char *value) { return start_spin_command(poll_spindown, or_empty(value)); }

int clearStatistics(const char *) {
  reset_io_counters();
  return 0;
}
