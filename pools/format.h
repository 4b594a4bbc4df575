// Formatting a volume: an xfs, reiserfs or btrfs file system on an array data disk, a
// multi-device btrfs over a pool's members, or a zfs pool with its subpools.
//
// Every member is readied by initialize_disk first; the tools run with fixed options and
// their output goes to the system log. Runs with the state lock held.
#pragma once

#include <string>
#include <vector>

// The btrfs profile a volume of that many devices is made with: "single" for one device
// whatever was chosen, raid1 when nothing was.
const char *btrfs_profile_for(int devices, const char *profile);
// The mkfs.btrfs options of a profile for that many devices, or nullptr when the profile
// is unknown or needs more devices.
const char *btrfs_profile_options(const char *profile, int devices);
// Whether a profile is one of the kind's own ("btrfs": single, raid0, raid1, raid1c3,
// raid1c4, raid10, raid5, raid6; "zfs": "" for a stripe, mirror, raidz1, raidz2, raidz3).
// A profile reaches the tools' command lines as it is, so nothing else ever gets there.
bool valid_profile(const char *kind, const char *profile);
// The file system UUID in a line of mkfs.btrfs's output ("UUID:" and blanks before it), or
// nullptr when the line has none.
const char *mkfs_btrfs_uuid(const char *line);
// Runs a mkfs.btrfs command line: the UUID it printed, "" when it printed none or failed.
std::string made_btrfs_uuid(const std::string &command);
// The number of zfs vdev groups of `slots` devices in groups of `width`, or -1 when that
// shape cannot be made.
int zfs_groups(int slots, int width);

// The command lines, with every device name quoted for the shell.
std::string mkfs_xfs_command(const char *device);
std::string mkreiserfs_command(const char *device);
std::string mkfs_btrfs_command(const char *options, const std::vector<std::string> &devices);
std::string zpool_create_command(const char *pool, const std::string &vdevs);

// Appends one (sub)pool's vdev text: the kind ("logs" written "log", "spares" "spare"), a
// blank, then per device the profile before every `width`-th device and "/dev/<name> ".
void append_vdevs(std::string &text, const char *kind, const std::vector<std::string> &devices,
                  const char *profile, int width);
// Readies `count` slots from `first` and appends their vdev text. 0, or -1 when the profile
// is not a zfs one (logged, nothing readied) or a device cannot be readied (the text keeps
// what was appended).
int build_vdev_list(std::string &text, const char *kind, int first, int count, const char *profile,
                    int width, int encrypted);

// "on" only for a pool slot whose diskAutotrim is empty or "on".
const char *get_diskAutotrim(int slot);
// "on" when diskCompression is set to anything but "off".
const char *get_diskCompression(int slot);

// Creates the file system of the volume at slot. 0, -1, or the failing tool's status.
int mkfs_disk(int slot);
