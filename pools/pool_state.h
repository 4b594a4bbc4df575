// Pool state: loading every pool into its slots with its devices, deciding whether it can
// start (diskState "STOPPED", "RECOVER" or an "ERROR:" text that blocks the array start),
// and what its start does to its members; opening every encrypted volume before a start,
// completing a configuration from what is on the devices, and erasing a pool.
//
// Member statuses added here: "DISK_NP_DSBL" (a slot the pool does without) and
// "DISK_DSBL_NEW" (a device that replaces a missing or wrong member). Everything here runs
// with the state lock held.
#pragma once

#include <cstdint>
#include <string>

struct device;

// Loads the pool `name` and its subpools from their files into the slots from `slot` on
// (every slot variable from `slot` up is dropped first) and imports their devices. The slots
// used, 0 without a pool file.
int import_pool(const char *name, int slot);
// Loads every pool file of the pool directory, in version order, from slot `first` on;
// invalid names are skipped ("skipping invalid cfg pool name: %s"), subpools come with their
// main pool. With `start` set (the array is starting) each pool that is not in an "ERROR:"
// state is completed (recover_pool) when it needs to be, and started (start_pool). The
// slots used.
int import_pools(int first, int start);

// Names the pool's `count` member slots from `slot` on, imports their devices and evaluates
// the pool (diskNumDevices, diskSbNumDisks, diskState at `slot`). `count`.
int import_pool_devices(const char *name, int slot, int count);
// The state of the pool at `slot` with `count` members of which `present` have a device. May
// mark members "DISK_NP_DSBL" / "DISK_DSBL_NEW".
const char *pool_state(int slot, int count, int present);
const char *pool_state_btrfs(int slot, int count, int present);
const char *pool_state_zfs(int slot, int count, int present);
// The smallest non-zero diskSize among the "DISK_OK" slots of first .. first + count - 1,
// 0 when none.
uint64_t pool_smallest_size(int first, int count);
// Whether `count` new devices can be attached to a zfs (sub)pool of that kind (nullptr for a
// main pool) and shape rather than added as whole groups.
bool can_attach(const char *kind, const char *profile, int width, int groups, int count);
// Whether the subpool's main pool is a loaded zfs pool.
bool valid_subpool(const char *name);
// Turns the pool's (and its subpools') decisions into member statuses, sets diskState
// "STARTED" and saves the files. true when a member was marked for removal.
bool start_pool(int slot);
// The device a start erases for a wrong or missing member: present, its whole id the one
// the slot records (a serial alone may be shared by two enclosures), claimed by no slot and
// not the boot device. nullptr when there is none.
const device *stray_member_device(int slot);
// Opens every encrypted volume before the array starts. 0; 2 when a key is missing; 3 when
// a volume failed otherwise and none opened. Always 0 while luksReformat is set.
int missing_luks();
// Whether missing_luks opens a slot: its volume's type (without "luks:"), whether it is
// configured encrypted, whether the volume has a UUID of several members, and the slot's
// status.
bool luks_open_wanted(const std::string &type, int encrypted, bool has_uuid,
                      const std::string &status);
// missing_luks' result from its counts of opened volumes, missing keys and other failures.
int luks_start_result(int opened, int missing, int other, bool reformat);
// Completes the configuration of a volume whose type is "auto" or whose state is "RECOVER"
// from what its devices hold. Nonzero when it did.
int recover_pool(int slot);
// Completes a zfs pool's configuration from what zpool lists of its devices (pools/zfs.cpp,
// which includes this header). The device count, or 0.
int recover_pool_zfs(int slot, const char *name, const char *guid);
// Erases every member of the pool and its subpools (LUKS header and signatures); closes the
// mappings first when the array is started. 0.
int wipe_pool(int slot, int array_started);
