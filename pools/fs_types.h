// The file-system types a volume or pool can hold: one row each, so a new type is a new row
// and the compiler's complaint at every switch over fs_id, not a hunt for string compares.
//
// A row says what its type is as data: whether it spans devices, what form its volume id
// takes, where its autotrim and compression settings live, which tool renews its UUID. The
// operations that are code (mount, mkfs, pool state, recovery) stay with their modules and
// switch over the row's id: those modules look types up here, so a row pointing at their
// functions would tie them all into one include cycle.
#pragma once

#include <string_view>

enum class fs_id { xfs, btrfs, zfs, reiserfs };

// single_device: one device, no profile; a pool of it has exactly one slot.
// multi_device: members in a profile (btrfs raid1, zfs mirror, ...).
enum class fs_pool { single_device, multi_device };

// How a volume id of the type is written: a UUID, or zfs's decimal pool guid.
enum class fs_volume_id { uuid, guid };

// Where a volume keeps its autotrim or compression choice: nowhere (always "off"), in an
// extended attribute of its mount point, or as a property of its pool.
enum class fs_option { none, attribute, pool_property };

struct fs_type {
  std::string_view name;  // as stored in diskFsType after any "luks:"
  fs_id id;
  fs_pool pool;
  fs_volume_id volume_id;
  // Imported, mounted, exported and sized by its own pool engine rather than mount(8).
  bool pool_engine;
  fs_option autotrim;
  fs_option compression;
  // The tool, before its device argument, that gives a rebuilt array volume a new UUID;
  // nullptr when the type has none.
  const char *new_uuid;
};

inline constexpr fs_type fs_types[] = {
    {"xfs", fs_id::xfs, fs_pool::single_device, fs_volume_id::uuid, false, fs_option::attribute,
     fs_option::none, "xfs_admin -U generate"},
    {"btrfs", fs_id::btrfs, fs_pool::multi_device, fs_volume_id::uuid, false, fs_option::attribute,
     fs_option::attribute, "btrfstune -m"},
    {"zfs", fs_id::zfs, fs_pool::multi_device, fs_volume_id::guid, true, fs_option::pool_property,
     fs_option::pool_property, nullptr},
    {"reiserfs", fs_id::reiserfs, fs_pool::single_device, fs_volume_id::uuid, false,
     fs_option::none, fs_option::none, nullptr},
};

// The row named exactly `name` ("xfs"; not "luks:xfs", not "auto"), or nullptr.
const fs_type *fs_type_of(std::string_view name);

// The row of a slot's diskFsType with its "luks:" prefix parsed off (disk_fs_type), or
// nullptr when the slot has none or an unknown one ("auto", "vfat"). *encrypted, when
// given, is set as disk_fs_type sets it.
const fs_type *disk_fs(int slot, int *encrypted = nullptr);

// Whether a stored diskFsType value names type `id` anywhere in it ("zfs", "luks:zfs"): the
// loose match that unmount, sizes and the pool facts have always made.
bool fs_type_names(std::string_view stored, fs_id id);
