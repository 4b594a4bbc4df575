// Pool configuration: names of pools and their subpools.
//
// A subpool is named by its main pool's name, "~" and one of five kinds, and sits in the
// slots right after its main pool's members.
#pragma once

#include <string>

// The subpool kind of a name (the text after its last "~" when it is one of "special",
// "logs", "dedup", "cache", "spares"), or nullptr for a main pool's name or none.
const char *subpool_kind(const char *name);
// The kind of the subpool of `pool` that slot holds, or nullptr when the slot is outside
// 1 .. slot_count - 1, has no diskIdent, or holds anything else.
const char *next_subpool_kind(int slot, const char *pool);
// The slots of the pool at slot with its subpools.
int total_pool_slots(int slot, const char *name);
// The type found on the first member of the slot's pool that has one; *luks tells whether
// the member that answered is a LUKS mapping.
std::string disk_blkid_fsType(int slot, std::string *uuid = nullptr, int *luks = nullptr);

// Saves the volume's settings: for an array slot the disk settings file; pool files come
// with the pool code (until then a pool slot is refused, -1).
int put_pool_settings(int slot);
// The same for a pool and the subpools in its `slots` slots.
int put_pool_settings_mult(int slot, int slots);
