// ZFS pools: importing a pool by its guid from exactly the devices of its slots, checking
// that what zpool lists is the pool's own, reading a lost configuration back from the
// devices, mounting, and bringing every subpool section in line with its slots.
//
// Everything decided here comes from `zpool status -P`: its table lines are classified by
// parse_zpool_line into the pool or a section (0), a group (1), a member device (2) and
// what lies below a nested group (3). A pool is imported when its volume is mounted and
// exported when it is unmounted, recovered or formatted; between starts of the array no
// pool stays imported. Everything here runs with the state lock held.
#pragma once

#include <cstdint>
#include <string>

struct stream;

// The tools every operation here goes through: the command runner (shcmd), the status
// listing, the first line of a query, and the preparation of a slot's device
// (initialize_disk). The unit tests put their own in place.
struct zfs_tool_set {
  int (*run)(const std::string &line);
  // "zpool status -P <pool>"; `logged` writes it and its lines to the system log.
  stream *(*status)(const char *pool, bool logged);
  std::string (*first_line)(const std::string &command);
  std::string (*prepare)(int slot, int encrypted);
};
extern zfs_tool_set zfs_tools;

// The level of one line of zpool status' table (-1 for a line outside it) with its first
// two words.
int parse_zpool_line(const char *line, std::string *name, std::string *state);
// Whether a device in that state is there: "ONLINE", "AVAIL", "INUSE".
bool zfs_state_present(const std::string &state);
// Whether a line of zpool status says a resilver runs (" scan:" of a modern ZFS, " scrub:"
// of an older one).
bool zfs_resilver_line(const char *line);
// Whether the imported pool is resilvering.
bool zpool_resilvering(const char *pool);
// The same, and in *fault whether the pool's state is other than ONLINE (a member faulted,
// missing or degraded): one listing for both.
bool zpool_health(const char *pool, bool *fault);

// The sizes of the zfs volume mounted at `mountdir` (its dataset is the last component) in
// KiB, from "zfs get -Hp -o value available,used". 0.
int get_fs_sizes_zfs(const char *mountdir, uint64_t *size, uint64_t *free, uint64_t *used);
// Parses the zfs tool's two lines, available and used bytes, into KiB.
void parse_zfs_sizes(const char *available, const char *used, uint64_t *size, uint64_t *free,
                     uint64_t *used_kib);

// The import line: every `-d` device, the guid and the name. A recovery imports read-only
// and never with -m, which would drop a missing log device's acknowledged writes.
std::string zpool_import_command(const std::string &devices, const char *guid, const char *name,
                                 bool autoexpand, bool recovery);
// Imports the pool from the devices of its slots and its subpools' slots. 0, or -1.
int zpool_import(int slot, const char *name, const char *guid, int autoexpand,
                 bool recovery = false);
// Exports without -f: files still open (a VM image, an SMB client) keep it busy and the
// caller retries, as for every other file system. The command's exit status.
int zpool_export(const char *name);

// The number of devices listed, or 0 when the pool cannot be used here (a spare, several
// devices on an array disk, a device outside the slots slot..slot+count-1; each logged).
int verify_devices_zfs(int slot, const char *name, int count);
// Writes the pool's and every section's shape and member ids into the slots from `slot` on,
// as zpool lists them, and saves their files.
void assign_devices_zfs(int slot, const char *name, const char *guid);
// recover_pool_zfs, which reads the configuration back from a read-only import, is declared
// with its caller in pools/pool_state.h.

// Imports, checks and mounts the volume at `mountdir` and brings it in line with its
// slots. 0, or -1 (the pool is exported again).
int mount_disk_zfs(int slot, const char *mountdir, int encrypted);
// Reconciles every section of the pool with its slots, removes sections no longer
// configured and adds configured subpools the pool lacks. 0.
int process_pool_zfs(int slot, const char *name, int encrypted);
// Reconciles one section read from `s` with the slots from `slot` on. The level of the line
// that ended the section, -1 at the end of the listing.
int process_subpool_zfs(int slot, const char *name, int encrypted, stream *s, const char *kind);
// Whether a dataset below the pool's root is mounted with it: canmount "on" and a mount
// point under the pool's own, never where a foreign disk's dataset says.
bool zfs_dataset_mountable(const char *mountdir, const char *mountpoint, const char *canmount);
// Adds the configured subpool at `slot` to the pool. 0.
int create_subpool_zfs(int slot, const char *name, int encrypted, const char *kind);
// Removes every entry of a section no longer configured; when zpool refuses, the section is
// written back as a subpool file, so the next start finds its devices in their slots. The
// level of the line that ended the section.
int remove_vdevs_zfs(const char *name, stream *s);

// The on/off a choice stands for: "on" and "off" as they are, "" the pool's current value
// (`current`, "on" only when that is "on"); autotrim anything else is "off", compression
// anything else (an algorithm's name) "on".
const char *zfs_autotrim_choice(const char *choice, const char *current);
const char *zfs_compression_choice(const char *choice, const char *current);
int set_autotrim_zfs(int slot, const char *name);
int set_compression_zfs(int slot, const char *name);

// Whether the slot's volume is a zfs pool that zfs has imported now: its mount failed and
// so did the export after it. Its devices hold the pool's data, so Format leaves it alone.
bool zfs_volume_imported(int slot);
