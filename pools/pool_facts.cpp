// Facts of mounted pools, from the kernel first and from the tools on change. See
// pool_facts.h.
//
// Each slot keeps the last answer of each tool with the condition it was read under: the
// generation of changes (mounts, commands, device events), and what the kernel showed of
// the volume then (its btrfs sysfs, its statvfs). A condition that cannot be seen from the
// kernel carries the poller's cycle number, so the tool runs once a cycle, as it always did.
#include "pools/pool_facts.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "pools/btrfs.h"
#include "pools/fs_types.h"
#include "pools/pool_config.h"
#include "pools/zfs.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/number.h"
#include "util/text.h"

std::string pool_facts_sysfs = "/sys";
int pool_fact_runs[5] = {0, 0, 0, 0, 0};

namespace {

uint64_t generation = 1;
uint64_t cycle = 0;
// Per thread: the poller's refresh lets other refreshes in while it waits for a disk, and
// those may run their tools as always.
thread_local bool tools_allowed = true;
std::string block_devices;  // the names under /sys/block at the last look

struct answer {
  std::string condition;
  bool known = false;
  bool flag = false, fault = false;
  const char *profile = nullptr;
  uint64_t size = 0, free = 0, used = 0;
  const char *job = nullptr;
  int percent = 0;
};

struct slot_entry {
  std::string key;
  answer answers[5];
  std::string statvfs_seen;      // the zfs volume's statvfs at the last look
  uint64_t statvfs_changed = 0;  // the cycle it last changed in
};

// zfs settles its figures at its next transaction group, after statvfs has changed already
// (its txg timeout was 30 s in the ZFS of pool version 23): the figures are read each cycle
// for this many cycles after a change of statvfs, then no more until the next change.
constexpr uint64_t zfs_settle_cycles = 40;

std::map<int, slot_entry> entries;

size_t index_of(pool_fact kind) { return static_cast<size_t>(kind); }

std::string read_small(const std::string &path) {
  unique_file f(fopen(path.c_str(), "re"));
  if (!f) return "";
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf - 1, f.get());
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) n--;
  return std::string(buf, n);
}

bool read_number(const std::string &path, uint64_t *out) {
  std::optional<uint64_t> n = parse_number<uint64_t>(read_small(path));
  if (n) *out = *n;
  return n.has_value();
}

// The visible names of a directory, sorted; false when it cannot be read.
bool names_in(const std::string &dir, std::vector<std::string> *names) {
  unique_dir d(opendir(dir.c_str()));
  if (!d) return false;
  while (struct dirent *e = readdir(d.get()))
    if (not_hidden(e)) names->emplace_back(e->d_name);
  std::sort(names->begin(), names->end());
  return true;
}

std::string btrfs_dir(const std::string &uuid) { return pool_facts_sysfs + "/fs/btrfs/" + uuid; }

// A disk plugged in or pulled is a change: every tool is read again.
void note_device_events() {
  std::vector<std::string> names;
  names_in(pool_facts_sysfs + "/block", &names);
  std::string now;
  for (const std::string &n : names) now += n + " ";
  if (now != block_devices) {
    block_devices = now;
    generation++;
  }
}

std::string slot_key(int slot) {
  return var_text("diskFsType.%i", slot) + "|" + var_text("diskIdent.%i", slot) + "|" +
         var_text("diskUUID.%i", slot);
}

slot_entry &entry_of(int slot, const std::string &key) {
  slot_entry &e = entries[slot];
  if (e.key != key) {
    e = slot_entry();
    e.key = key;
  }
  return e;
}

// (snprintf, and appends rather than "text" + a temporary: GCC 12 at -O3 reports those as
// overlapping memcpy calls, its bug 105651)
std::string tag(char kind, uint64_t n) {
  char text[24];
  snprintf(text, sizeof text, "%c%llu", kind, static_cast<unsigned long long>(n));
  return text;
}
std::string cycle_tag() { return tag('c', cycle); }
std::string generation_tag() { return tag('g', generation); }

// What the answer of `kind` for the slot is valid under, now.
std::string condition_of(slot_entry &e, int slot, pool_fact kind, const std::string &target) {
  switch (kind) {
    case pool_fact::btrfs_show: {
      std::string sig = btrfs_sysfs_signature(var_text("diskUUID.%i", slot));
      return generation_tag() + "|" + (sig.empty() ? cycle_tag() : sig);
    }
    case pool_fact::btrfs_df: return generation_tag() + "|" + cycle_tag();
    case pool_fact::zfs_sizes: {
      struct statvfs st;
      if (statvfs(target.c_str(), &st) < 0) return generation_tag() + "|" + cycle_tag();
      char text[160];
      snprintf(
          text, sizeof text, "v%lu %llu %llu %llu %llu %llu", st.f_bsize,
          static_cast<unsigned long long>(st.f_blocks), static_cast<unsigned long long>(st.f_bfree),
          static_cast<unsigned long long>(st.f_bavail), static_cast<unsigned long long>(st.f_files),
          static_cast<unsigned long long>(st.f_ffree));
      std::string condition = text;
      if (condition != e.statvfs_seen) {
        e.statvfs_seen = condition;
        e.statvfs_changed = cycle;
      }
      if (cycle - e.statvfs_changed < zfs_settle_cycles) {
        condition += '|';
        condition += cycle_tag();
      }
      return condition;
    }
    case pool_fact::btrfs_job: return generation_tag() + "|" + cycle_tag();
    case pool_fact::zpool_status: {
      const answer &a = e.answers[index_of(kind)];
      // A resilver or a fault is followed every cycle, until it is over.
      bool following = a.known && (a.flag || a.fault);
      std::string condition = generation_tag();
      if (following) {
        condition += '|';
        condition += cycle_tag();
      }
      return condition;
    }
  }
  return "";
}

void run_job(pool_fact_job &j) {
  pool_fact_runs[index_of(j.kind)]++;
  switch (j.kind) {
    case pool_fact::btrfs_show: j.flag = btrfs_lists_missing(j.target.c_str()); break;
    case pool_fact::btrfs_df: j.profile = read_profile_btrfs(j.target.c_str()); break;
    case pool_fact::zfs_sizes: get_fs_sizes_zfs(j.target.c_str(), &j.size, &j.free, &j.used); break;
    case pool_fact::zpool_status: j.flag = zpool_health(j.target.c_str(), &j.fault); break;
    case pool_fact::btrfs_job: {
      btrfs_running_job job = running_job_btrfs(j.target.c_str());
      j.job = job.kind;
      j.percent = job.percent;
      break;
    }
  }
  j.ran = true;
}

void keep(answer &a, const pool_fact_job &j) {
  a.condition = j.condition;
  a.known = true;
  a.flag = j.flag;
  a.fault = j.fault;
  a.profile = j.profile;
  a.size = j.size;
  a.free = j.free;
  a.used = j.used;
  a.job = j.job;
  a.percent = j.percent;
}

// The answer for the slot, read again when its condition no longer holds and tools may run
// here; else the last one (known false when there is none).
const answer &fact(int slot, pool_fact kind, const std::string &target) {
  slot_entry &e = entry_of(slot, slot_key(slot));
  answer &a = e.answers[index_of(kind)];
  std::string condition = condition_of(e, slot, kind, target);
  if ((a.known && a.condition == condition) || !tools_allowed) return a;
  pool_fact_job j;
  j.slot = slot;
  j.kind = kind;
  j.target = target;
  j.condition = condition;
  run_job(j);
  keep(a, j);
  return a;
}

}  // namespace

void pool_facts_changed() { generation++; }

pool_facts_no_tools::pool_facts_no_tools() : saved(tools_allowed) { tools_allowed = false; }
pool_facts_no_tools::~pool_facts_no_tools() { tools_allowed = saved; }

std::string btrfs_pretty_size(uint64_t bytes) {
  static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // As the tool computes it: whole units of the step below, then one division in float.
  uint64_t size = bytes, last = bytes;
  int divs = 0;
  while (size >= 1024) {
    last = size;
    size /= 1024;
    divs++;
  }
  float fraction = divs == 0 ? static_cast<float>(last) : static_cast<float>(last) / 1024;
  char text[64];
  snprintf(text, sizeof text, "%.2f%s", static_cast<double>(fraction), units[divs]);
  return text;
}

bool btrfs_df_lines_from_sysfs(const std::string &uuid, std::vector<std::string> *lines) {
  if (!valid_uuid(uuid.c_str())) return false;
  std::string data = btrfs_dir(uuid) + "/allocation/data";
  std::vector<std::string> present;
  if (!names_in(data, &present)) return false;
  // The order the tool prints them in: the kernel's order of profiles.
  static constexpr struct {
    const char *dir, *shown;
  } profiles[] = {{"raid10", "RAID10"}, {"raid1", "RAID1"},     {"dup", "DUP"},
                  {"raid0", "RAID0"},   {"single", "single"},   {"raid5", "RAID5"},
                  {"raid6", "RAID6"},   {"raid1c3", "RAID1C3"}, {"raid1c4", "RAID1C4"}};
  for (const auto &p : profiles) {
    uint64_t total, used;
    std::string dir = data + "/" + p.dir;
    if (!read_number(dir + "/total_bytes", &total) || !read_number(dir + "/used_bytes", &used))
      continue;
    lines->push_back(std::string("Data, ") + p.shown + ": total=" + btrfs_pretty_size(total) +
                     ", used=" + btrfs_pretty_size(used));
  }
  return true;
}

std::string btrfs_sysfs_signature(const std::string &uuid) {
  if (!valid_uuid(uuid.c_str())) return "";
  std::string dir = btrfs_dir(uuid);
  std::vector<std::string> devices, ids;
  if (!names_in(dir + "/devices", &devices) || !names_in(dir + "/devinfo", &ids)) return "";
  std::string sig = "d";
  for (const std::string &d : devices) sig += " " + d;
  sig += " i";
  for (const std::string &id : ids)
    sig += " " + id + ":" + read_small(dir + "/devinfo/" + id + "/missing") +
           read_small(dir + "/devinfo/" + id + "/replace_target");
  return sig + " x " + read_small(dir + "/exclusive_operation");
}

std::vector<pool_fact_job> pool_facts_plan() {
  cycle++;
  note_device_events();
  std::vector<pool_fact_job> jobs;
  for (int slot = 0; slot < flash_first; slot++) {
    if (!is_fs_slot(slot) || !var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Mounted"))
      continue;
    std::string type = var_text("diskFsType.%i", slot), dir = disk_mountdir(slot);
    std::string key = slot_key(slot);
    slot_entry &e = entry_of(slot, key);
    auto want = [&](pool_fact kind, const std::string &target) {
      answer &a = e.answers[index_of(kind)];
      std::string condition = condition_of(e, slot, kind, target);
      if (a.known && a.condition == condition) return;
      pool_fact_job j;
      j.slot = slot;
      j.key = key;
      j.kind = kind;
      j.target = target;
      j.condition = condition;
      jobs.push_back(j);
    };
    bool pool = is_pool_slot(slot) != 0;
    // The same facts, on the same conditions, as the refresh reads them.
    if (fs_type_names(type, fs_id::zfs)) want(pool_fact::zfs_sizes, dir);
    if (pool && fs_type_names(type, fs_id::btrfs) && !var_text("diskFsJob.%i", slot).empty())
      want(pool_fact::btrfs_job, dir);
    if (pool && fs_type_names(type, fs_id::btrfs)) {
      std::vector<std::string> lines;
      if (!btrfs_df_lines_from_sysfs(var_text("diskUUID.%i", slot), &lines))
        want(pool_fact::btrfs_df, dir);
    }
    if (!pool || get_var_int("diskNumDevices.%i", slot) <= 1) continue;
    if (fs_type_names(type, fs_id::btrfs)) want(pool_fact::btrfs_show, dir);
    if (fs_type_names(type, fs_id::zfs))
      want(pool_fact::zpool_status, var_text("diskIdent.%i", slot));
  }
  return jobs;
}

void pool_facts_gather(std::vector<pool_fact_job> &jobs) {
  for (pool_fact_job &j : jobs) run_job(j);
}

void pool_facts_offer(const std::vector<pool_fact_job> &jobs) {
  for (const pool_fact_job &j : jobs) {
    if (!j.ran || slot_key(j.slot) != j.key) continue;
    keep(entry_of(j.slot, j.key).answers[index_of(j.kind)], j);
  }
}

const char *pool_profile_btrfs(int slot, const std::string &mountdir) {
  std::vector<std::string> lines;
  if (btrfs_df_lines_from_sysfs(var_text("diskUUID.%i", slot), &lines))
    return data_profile_btrfs(lines);
  return fact(slot, pool_fact::btrfs_df, mountdir).profile;
}

bool pool_degraded_btrfs(int slot, const std::string &mountdir) {
  return fact(slot, pool_fact::btrfs_show, mountdir).flag;
}

bool pool_resilvering_zfs(int slot) {
  return fact(slot, pool_fact::zpool_status, var_text("diskIdent.%i", slot)).flag;
}

bool pool_job_btrfs(int slot, const std::string &mountdir, const char **kind, int *percent) {
  const answer &a = fact(slot, pool_fact::btrfs_job, mountdir);
  *kind = a.job;
  *percent = a.percent;
  return a.known;
}

bool pool_sizes_zfs(int slot, const std::string &mountdir, uint64_t *size, uint64_t *free,
                    uint64_t *used) {
  const answer &a = fact(slot, pool_fact::zfs_sizes, mountdir);
  *size = a.size;
  *free = a.free;
  *used = a.used;
  return a.known;
}

void pool_facts_refresh_begin() { note_device_events(); }
