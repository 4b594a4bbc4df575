// Pool configuration: the names of pools and their subpools, and the pool files under
// /boot/config/pools that are a pool's only persistent record.
//
// A subpool is named by its main pool's name, "~" and one of five kinds, and sits in the
// slots right after its main pool's members. A main pool is stored in "<dir>/<name>.cfg",
// each of its subpools in "<dir>/<pool>~<kind>.cfg": key="value" lines, CR LF ended, no
// header. Pool-level keys appear once without an index; the device keys (diskId and every
// key after it in the table) once per member, member k >= 1 as "key.k". A file is only ever
// replaced whole, through "<name>.cfg.new" and a rename (util/atomic_file.h).
//
// Loaded at base slot B, a pool-level key becomes "key.B" and device key of member k
// "key.<B+k>"; diskSlots.B is the member count. Everything here runs with the state lock
// held.
#pragma once

#include <cstdio>
#include <string>

#include "state/config.h"
#include "util/atomic_file.h"
#include "util/holders.h"

// The directory of the pool files. The unit tests point it at a directory of their own.
extern std::string pools_dir;
// Device indexes in a pool file run below this; a line with a larger one is skipped.
inline constexpr int max_pool_devices = 120;

// The subpool kind of a name (the text after its last "~" when it is one of "special",
// "logs", "dedup", "cache", "spares"), or nullptr for a main pool's name or none.
const char *subpool_kind(const char *name);
// The kind of the subpool of `pool` that slot holds, or nullptr when the slot is outside
// 1 .. slot_count - 1, has no diskIdent, or holds anything else.
const char *next_subpool_kind(int slot, const char *pool);
// The slots of the pool at slot with its subpools.
int total_pool_slots(int slot, const char *name);
// The type found on the first member of the slot's pool that has one; *luks tells whether
// the member that answered is a LUKS mapping. *failed (when given): nothing found, and the
// probe of some member failed.
std::string disk_blkid_fsType(int slot, std::string *uuid = nullptr, int *luks = nullptr,
                              bool *failed = nullptr);

// The key tables with the defaults of a new pool, in file order: main pools and subpools.
extern const config_table pool_keys;
extern const config_table subpool_keys;
// The subpool table for a name with a subpool kind, else the main pool table.
config_table pool_key_table(const char *name);
// The first device key of every table.
inline constexpr char first_device_key[] = "diskId";

// A name a pool may have: not reserved, a lower-case letter first, then lower-case letters,
// digits, "-", "." and "_" up to the end or a "~" that starts a subpool kind; at most 39
// characters before that, the last of them no digit (members are named by appending one).
bool valid_pool_name(const char *name);
// A UUID or zfs pool guid as stored in diskUUID: 1 to 64 hex digits and "-", a digit first,
// nothing else, so it can stand on a command line as it is.
bool valid_uuid(const char *text);
// A zfs pool guid as zpool prints it: 1 to 20 decimal digits, nothing else.
bool valid_guid(const char *text);
// Whether `id` may be stored as the diskUUID of a volume of `type` ("zfs": a guid, any other
// type a UUID); an empty id (none) always may.
bool valid_fs_id(const char *type, const char *id);
// The base slot of the loaded pool or subpool named `name`, or -1: only a pool's first slot
// answers, never a member ("cache2"), an array slot or the flash slot.
int find_pool_slot(const char *name);

// "<dir>/<name>.cfg" open for reading, or empty (errno says why).
unique_file fopen_pool_read(const char *name);
// Opens "<dir>/<name>.cfg.new" in `out`, creating the directory when it is missing. 0, or
// -1 with errno set; nothing is logged.
int fopen_pool_write(atomic_file &out, const char *name);
// Moves the new file over "<dir>/<name>.cfg". 0, or -1 with errno set: the old file stays
// and no ".cfg.new" remains.
int fclose_pool_write(atomic_file &out, const char *name);
// One key="value" line of a pool file; member k >= 1 carries ".k". A value never ends its
// line or adds a key.
void write_pool_key(FILE *f, const char *key, int index, const char *value);

// Writes a new pool file of `count` members holding only defaults (a subpool's profile and
// width from put_subpool_profile). 0, or -1 (logged).
int create_pool(const char *name, int count);
// The diskFsProfile and diskFsWidth lines of a new subpool of `kind` with `count` members:
// "cache" and "spares" "" and 1, otherwise an even count "mirror" and 2, an odd multiple of
// 3 "mirror" and 3, else "" and 1.
void put_subpool_profile(FILE *f, const char *kind, int count);
// Removes the pool's file and, for a main pool, its subpools' files. 0.
int delete_pool(const char *name);
// Renames the pool's file and its subpools' files. A new name with a subpool kind is
// refused ("cannot diretly rename subpool"). 0, or -1 when the main file's rename failed.
int rename_pool(const char *old_name, const char *new_name);
// Rewrites the file of the pool whose base slot is `slot` from its variables, with `count`
// device entries (0: as many as it has; members whose diskId is "remove" are dropped). For
// an array slot, disk.cfg instead and 1. The device entries written, or -1 (logged).
int update_pool_cfg(int slot, int count);
// update_pool_cfg with a new member count. 0, or -1 (logged).
int put_pool_slots(int slot, int count);
// update_pool_cfg of the slot as it is. 0, or -1 (logged).
int put_pool_settings(int slot);
// put_pool_settings of every pool whose base slot lies in first .. first + slots - 1, from
// pool to pool by diskSlots (at least 1). 0, or -1 at the first failure (logged).
int put_pool_settings_mult(int first, int slots);
// Loads the pool file into the slots from `slot` on: the file's values, then the defaults of
// every key it lacks, and diskSlots. The member count (0 without a file).
int get_pool_config(const char *name, int slot);
