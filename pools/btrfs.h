// Btrfs volumes and pools: what "btrfs filesystem show" lists for a file system and whether
// those devices are the volume's own slots; reading a lost configuration back from the
// devices; mounting a pool whole or degraded; the one background job that replaces, adds or
// removes members and rebalances; the data profile a pool really has.
//
// Everything here runs with the state lock held. A background job runs outside the daemon:
// its progress is not followed, but what it leaves behind is (a member btrfs still lists as
// missing keeps the pool shown unprotected, a member is recorded once btrfs lists it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file system as the listing shows it.
struct btrfs_listing {
  bool unknown = false;  // an "ERROR: no btrfs ..." line: the UUID names no btrfs
  int devices = 0;       // "Total devices N"
  struct member {
    std::string name;  // after "path /dev/": sdb1, mapper/sdb1; "" for a missing device
    int devid = 0;
  };
  std::vector<member> present;
  std::vector<int> missing;    // the ids of the devices listed as MISSING
  std::vector<member> listed;  // present and missing devices in the listing's order
};

// Adds what one line of the listing says; other lines (and other error lines) say nothing.
// A line that says MISSING is a missing device even when it names a path.
void parse_btrfs_show_line(const char *line, btrfs_listing *listing);

// Lists the file system `uuid` (logged) and checks its devices against the slots
// slot..slot+slots-1 (their diskNameMapped). The device count, or 0 when the volume cannot
// be used: no such file system, more than one device on an array disk, or a device outside
// the slots (each logged). *missing gets the count not present, *devid the last found
// device's id.
int verify_devices_btrfs(int slot, const char *name, const char *uuid, int slots, int *missing,
                         int *devid);

// The data profile "btrfs filesystem df" shows, from its lines, or nullptr (DUP, or no data
// line). A group that holds no data says nothing about the pool (a degraded mount leaves an
// empty "Data, single" group behind); of the others the one holding the most decides, and
// with none holding data, the largest.
const char *data_profile_btrfs(const std::vector<std::string> &df_lines);
// A size as the tools print it ("1.00MiB", "0.00B", "416.00MiB") in bytes; 0 when it is none.
uint64_t btrfs_size_bytes(const char *text);
// Reads the data profile of the volume mounted at `mountdir`; when it differs from
// diskFsProfile, logs it, stores it and saves the pool file. The profile, or nullptr.
const char *restore_profile_btrfs(int slot, const char *name, const char *mountdir);
// The data profile "btrfs filesystem df" shows for the volume mounted at `mountdir`.
const char *read_profile_btrfs(const char *mountdir);
// When `profile` (nullptr: none to tell) differs from diskFsProfile: logs it, stores it and
// saves the pool file.
void apply_profile_btrfs(int slot, const char *name, const char *profile);
// The profile refresh of a mounted btrfs pool. 0.
int get_diskFsProfile(int slot);

// Records the devices btrfs lists for `uuid`, in its order, as the pool's members (a missing
// one with an empty diskId; a device not found is logged "device not found: %s" and its slot
// is left as it is) and the pool's shape from them; saves the pool file.
void assign_devices_btrfs(int slot, const char *name, const char *uuid);
// The same from a listing already read.
void assign_listing_btrfs(int slot, const char *uuid, const btrfs_listing &listing);
// Completes a pool's configuration from its btrfs: verifies the devices, mounts the file
// system read-only at /tmp/orvan/mnt to read its profile, assigns the devices. The device
// count, or 0.
int recover_pool_btrfs(int slot, const char *name, const char *uuid);
// The ids of the devices btrfs lists as missing for `uuid`, at most 4, into ids. How many.
int missing_devids_btrfs(const char *uuid, int ids[4]);
// The first `max` missing ids of a listing into ids. How many.
int missing_devids(const btrfs_listing &listing, int ids[], int max);

// Whether the btrfs pool mounted at the slot's mount point lists a missing device: it runs
// without redundancy until a replace or a removal of the missing device has finished.
bool degraded_btrfs(int slot);
// Whether "btrfs filesystem show" of `target` (a mount point or UUID) lists a missing device.
bool btrfs_lists_missing(const char *target);
// The UUID of the btrfs mounted at `mountdir` ("" when none can be read), as the kernel
// knows the mounted file system, whatever device the mount table names as its source.
std::string mounted_uuid_btrfs(const char *mountdir);

// A replace or balance running (or paused) on a mounted btrfs file system, as its tools tell
// it: kind "replace", "balance" or "balance paused" (nullptr: none), and the percent done.
struct btrfs_running_job {
  const char *kind = nullptr;
  int percent = 0;
};
// From the lines of "btrfs balance status" and "btrfs replace status -1"; a replace wins.
btrfs_running_job parse_running_job_btrfs(const std::vector<std::string> &balance,
                                          const std::vector<std::string> &replace);
// Runs both tools on the mount point.
btrfs_running_job running_job_btrfs(const char *mountdir);
// Records as members the pool's replacement disks (DISK_DSBL_NEW, or DISK_NEW after a
// restart, or DISK_WRONG after a restart that came once the replace had ended: the slot then
// holds another disk than the one recorded) that the mounted file system lists as present
// while no replace runs, and saves
// the pool file when one was: a replace that has ended made them members, and a pool that
// waited for its next mount to learn so could not be mounted if its other member was lost
// first. Run when a job is seen to end, when a mounted pool is taken over and before a pool
// is unmounted. The count recorded.
int record_replacements_btrfs(int slot, const char *mountdir);
// The command that cancels such a job on the mount point, quoted.
std::string cancel_job_command_btrfs(const char *kind, const char *mountdir);

// The background job a mount starts, by the rule that applies first.
enum btrfs_job {
  btrfs_no_job,
  btrfs_remove_job,   // fewer slots than devices: members were taken out of the pool
  btrfs_replace_job,  // devices missing: new devices in their slots replace them
  btrfs_expand_job,   // more slots than devices: new devices are added
};
btrfs_job choose_job_btrfs(int slots, int devices, int missing);
// The command lines of the jobs; device names are under /dev, every path is quoted.
std::string remove_missing_job_btrfs(int slots, const char *mountdir);
std::string replace_job_btrfs(int devid, const char *device, const char *mountdir);
std::string device_add_command_btrfs(const std::vector<std::string> &devices, const char *mountdir);
std::string expand_job_btrfs(int devices_before, const char *mountdir);
// The jobs of several replacements, one after the other: every one runs, whatever the
// previous one's result.
std::string join_jobs_btrfs(const std::vector<std::string> &jobs);

// The mount of a pool, whole or degraded, and the read-only one of a recovery at
// /tmp/orvan/mnt. The UUID is checked before it gets here; it is quoted all the same.
std::string mount_command_btrfs(const char *uuid, const char *mountdir, bool degraded);
std::string recovery_mount_command_btrfs(const char *uuid);

// A btrfs volume as its mount found it.
struct btrfs_mount {
  std::string name;  // diskIdent
  int slots = 0, devices = 0, missing = 0, devid = 0;
  btrfs_listing listing;
};
// Verifies the devices and mounts the volume at `mountdir` (",degraded" with members
// missing); an array disk grows to its partition. 0, or -1 with nothing mounted.
int mount_btrfs(int slot, const char *mountdir, btrfs_mount *m);
// After the mount: records the replacements btrfs already lists, and starts the background
// job (replace, device add and conversion, removal of missing devices), storing the pool's
// shape only once the tool has accepted it. 0.
int start_job_btrfs(int slot, const char *mountdir, int encrypted, const btrfs_mount &m);

// A btrfs pool's file-system type as its own members show it: only members recorded as the
// pool's ("DISK_OK") are asked, and one carrying the pool's recorded UUID wins, so a reused
// disk carrying another btrfs in a replacement slot is never taken for the pool. "" when
// none has a file system.
std::string detect_pool_btrfs(int slot, std::string *uuid, int *luks, bool *failed = nullptr);
