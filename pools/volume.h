// Volumes: mounting and unmounting them one by one and all together, and what the web GUI
// shows of each (mount status, colour, sizes) and of the user shares over them.
//
// A volume is an array data disk or a pool (its first slot stands for every member). A
// volume that fails a check or its mount never stops the others: it is published as
// "Unmountable: <reason>" and the next one follows. Sizes are in KiB. Everything here runs
// with the state lock held by the caller.
#pragma once

#include <cstdint>
#include <string>

// The reason a volume cannot be mounted, in the order the checks run, or nullptr when it
// may be mounted: configured type (without "luks:"), whether it is configured encrypted,
// the type found on the device ("" for none) and whether the device that answered is a
// LUKS mapping.
// probe_failed: the devices could not be read (a probe failed or timed out), which is no
// proof of an empty disk.
const char *unmountable_reason(const std::string &configured, int encrypted,
                               const std::string &detected, int detected_luks,
                               bool probe_failed = false);

// Checks and mounts the slot's volume; the outcome is published in diskFsStatus.
void mount_disk(int slot);
// Exit status of the mount command (0 success).
int mount_disk_xfs(int slot, const char *mountdir);
int mount_disk_reiserfs(int slot, const char *mountdir);
// A btrfs array disk (one device) or pool, mounted whole or degraded, then its background
// job started: 0, or -1 when its device listing or the mount fails.
int mount_disk_btrfs(int slot, const char *mountdir, int encrypted);
// The autotrim and compression choices of a mounted btrfs volume, applied by remounting,
// stored and written back to the volume's attributes. 0.
int set_autotrim_btrfs(int slot, const char *mountdir);
int set_compression_btrfs(int slot, const char *mountdir);
// "Mounted" without a reason, else "Unmountable: <reason>" (logged).
void put_diskFsStatus(int slot, const char *reason);
// What start-up under a running array finds at a volume's mount point.
enum class adoption {
  none,     // nothing mounted there
  taken,    // the volume itself, taken over
  foreign,  // something else: left alone, the volume shown unmountable with the reason
};
// The reason a volume is shown with when its mount point holds another file system.
inline constexpr char foreign_mount_reason[] = "another file system is mounted at its mount point";
// The reason a volume is shown with when probing its devices failed or timed out.
inline constexpr char probe_failed_reason[] = "the disk did not answer";
// The reason a volume is shown with when it was mounted and no longer is, though the daemon
// never unmounted it (an admin's umount, a file system whose helper died).
inline constexpr char unmounted_outside_reason[] =
    "unmounted outside the daemon; stop and start the array to mount it again";
// Whether a volume with this diskFsStatus is offered for (and taken by) Format: any
// "Unmountable" but one whose disk did not answer, whose mount point holds another file
// system, that was unmounted outside the daemon or whose pool has misplaced devices, where
// Format would erase a volume that may well hold data.
bool offered_for_format(const char *fs_status);
// Takes over a volume that is mounted already where it belongs: at its mount point, from
// one of its own devices (the array device, its mapping, a pool's members; a zfs pool's own
// dataset), of its configured type. Taken: "Mounted", with its UUID, autotrim and compression
// as they are, nothing mounted or changed. Anything else mounted there is never touched.
adoption adopt_disk(int slot);
// Cancels the btrfs replace or balance shown as the job of the pool named by the value
// (diskFsJob, kept up to date by each refresh). 0, or -1 (logged) when none is shown or the
// tool refuses.
int cmdPoolJobCancel(const char *value);
// 0, or the failing command's status (the volume stays mounted).
int unmount_disk(int slot);
int mount_disks();
// 0, or -1 when any volume stayed mounted.
int unmount_disks();

// The autotrim choice of an xfs volume: the setting when made, else what the volume's
// attribute says ("on" when it has none); never "on" outside a pool.
const char *autotrim_choice(const char *setting, const char *attribute, bool pool);
// The compression choice of a btrfs volume: the setting when made, else the volume's
// attribute; "on" only when that says "on".
const char *compression_choice(const char *setting, const char *attribute);

// 0, or -1 (zeros published) when the path cannot be measured.
int get_fs_sizes(const char *path, uint64_t *size, uint64_t *free, uint64_t *used);
// A zfs volume's sizes (get_fs_sizes_zfs) are in pools/zfs.h.
void get_diskFsSizes(int slot);
void get_shareFsSizes(int share);

bool array_protected();
bool pool_protected(int slot);
// The share directory's "system.LOCATIONS" attribute: the volumes holding its files.
std::string malloc_share_locations(const char *path);
// The share's encryption state over the volumes holding it: -1 without locations, the
// volumes' common diskLuksState, or 2 when they differ.
int share_luks_status(int share, const char *path, bool *protect, bool *exclusive);
// The same over a location list already read.
int luks_status_of_locations(const char *path, const std::string &locations, bool *protect);

// Recomputes mount counts, the unmountable mask, sizes and colours of every volume and of
// the user shares. A volume shown "Mounted" that the mount table no longer lists is shown
// unmountable with its reason (logged), so the state files never say a volume is mounted
// when it is not; but a zfs pool, which its stop must still export.
void get_filesystem_status();
// The same, against the mount table text `mounts` (the format of /proc/mounts).
void get_filesystem_status_in(const std::string &mounts);

