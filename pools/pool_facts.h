// What a refresh shows of a mounted pool beyond its mount: the btrfs data profile and
// whether a member is missing, a zfs pool's sizes, whether a zfs pool resilvers or is
// faulted. Read from the kernel where it says so (sysfs, statvfs), in-process; a tool runs
// only when what it answers may have changed:
//
//   btrfs profile     sysfs allocation/data/<profile>/ each refresh; "btrfs filesystem df"
//                     only when sysfs has no such directory
//   btrfs missing     "btrfs filesystem show" after a change: a mount, a command, a device
//                     event (the disks under /sys/block), or a change in the file system's
//                     own sysfs devices/, devinfo/*/missing and exclusive_operation (a
//                     replace, balance or removal ending); every refresh when sysfs lacks it
//   zfs sizes         "zfs get ... available,used" when statvfs of the mount point changed,
//                     and each cycle for a while after, until zfs has settled its figures
//   zpool status      after a change as above, and every refresh while it reports a
//                     resilver or a pool not ONLINE
//   btrfs job         a replace or balance shown as running: every refresh while it is
//                     shown, to follow its progress and see its end
//
// A tool's answer is kept with the condition it was read under, and used while the
// condition holds. The poller plans what its next refresh needs (under the state lock),
// runs those tools with the lock released, and hands their answers in (under the lock
// again) before it refreshes; its refresh itself starts no tool, and keeps the last answer
// where a condition changed in between (the next cycle reads it). Any other refresh (a
// command's, a start's) runs what is due itself. Everything but pool_facts_gather runs with
// the state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Something happened that may change what the tools answer (a mount, an unmount, a job
// started, a command): every tool is read again at the next refresh.
void pool_facts_changed();

enum class pool_fact { btrfs_show, btrfs_df, zfs_sizes, zpool_status, btrfs_job };

// One tool run the poller does outside the lock, with its answer.
struct pool_fact_job {
  int slot = 0;
  std::string key;        // the slot's volume when planned (type, name, UUID)
  std::string condition;  // what the answer is valid under
  pool_fact kind = pool_fact::btrfs_show;
  std::string target;  // UUID, mount point, dataset or pool name
  // the answer
  bool ran = false;
  bool flag = false;   // btrfs_show: a member listed missing; zpool_status: resilvering
  bool fault = false;  // zpool_status: the pool's state is not ONLINE
  const char *profile = nullptr;
  uint64_t size = 0, free = 0, used = 0;
  const char *job = nullptr;  // btrfs_job: the job's kind, nullptr when none runs
  int percent = 0;            // btrfs_job: percent done
};

// Under the lock: the tool runs the next refresh needs.
std::vector<pool_fact_job> pool_facts_plan();
// Without the lock: runs them.
void pool_facts_gather(std::vector<pool_fact_job> &jobs);
// Under the lock: keeps their answers for the refresh that follows.
void pool_facts_offer(const std::vector<pool_fact_job> &jobs);

// Whether a refresh may run a due tool itself (true but in the poller's refresh). The holder
// sets it for its scope, on its own thread.
struct pool_facts_no_tools {
  bool saved;
  pool_facts_no_tools();
  ~pool_facts_no_tools();
  pool_facts_no_tools(const pool_facts_no_tools &) = delete;
  pool_facts_no_tools &operator=(const pool_facts_no_tools &) = delete;
};

// The facts of a mounted volume slot, as the refresh shows them.
// The data profile of a mounted btrfs pool (nullptr: none to tell).
const char *pool_profile_btrfs(int slot, const std::string &mountdir);
// Whether btrfs lists a member of the mounted pool as missing.
bool pool_degraded_btrfs(int slot, const std::string &mountdir);
// Whether the imported zfs pool resilvers.
bool pool_resilvering_zfs(int slot);
// The replace or balance running on the mounted btrfs volume, while one is shown
// (diskFsJob); false when none was read yet (the figures stay as they are).
bool pool_job_btrfs(int slot, const std::string &mountdir, const char **kind, int *percent);
// The sizes of the zfs volume mounted at mountdir, in KiB, as "zfs get" gives them; false
// when none were read yet (the poller's refresh then leaves the figures as they are).
bool pool_sizes_zfs(int slot, const std::string &mountdir, uint64_t *size, uint64_t *free,
                    uint64_t *used);
// At the start of a refresh: notes a disk plugged in or pulled since the last look.
void pool_facts_refresh_begin();

// The pieces that are plain text, for the tests.

// Where sysfs is ("/sys"; the unit tests point it at a tree of their own).
extern std::string pool_facts_sysfs;
// The lines "btrfs filesystem df" prints for the data groups, made from sysfs'
// allocation/data/<profile>/{total,used}_bytes of the file system `uuid`, in the tool's
// order and with its rounding; false when sysfs has no data profile directory for it.
bool btrfs_df_lines_from_sysfs(const std::string &uuid, std::vector<std::string> *lines);
// A size as the tools print it: "0.00B", "64.00MiB".
std::string btrfs_pretty_size(uint64_t bytes);
// What of the file system's sysfs tells a member gone or back, or a job's end; "" when sysfs
// has no directory for it.
std::string btrfs_sysfs_signature(const std::string &uuid);
// How many tools the facts ran, by kind (the tests count them).
extern int pool_fact_runs[5];
