// Binding a present device to a slot: the claim of a device record by a slot, the slot
// variables of a pool member's device, and the small pieces the array's import shares.
//
// The array's import (array/md.cpp) and the pools' load (pools/pool_state.cpp) both bind
// devices here, so neither has to reach into the other. All of it runs with the state lock
// held.
#pragma once

#include <string>

#include "devices/device.h"

// Claims the device the user picked for the slot (slotId, then diskIdSlot), or the one the
// slot records (diskId). nullptr when none is wanted, none is present, it is the boot device
// (logged), or another slot claims it already (logged "<ident>: already assigned").
device *assign_device_by_slot(int slot);
// Claims the pool slot's device and publishes it (rdev*, diskName, diskLuksState,
// diskNameMapped) with its status against the recorded diskId: DISK_OK, DISK_NEW,
// DISK_WRONG, or DISK_NP / DISK_NP_MISSING without a device. The claimed record or nullptr.
device *import_pool_device(int slot);
// Accepts the present device as the one the pool slot records: DISK_OK, diskId from rdevId,
// diskIdSlot "-", diskSize from rdevSize.
void record_disk_info(int slot);

// A device that carries a pool's file system but sits outside its slots (a member the pool
// gave up, plugged back in as a loose disk): noted by the pool's device check, and taken by
// the mount that follows, which shows why the pool is unmountable and what the owner can do.
void note_misplaced_device(int slot, const std::string &device);
// The reason naming the devices noted for the pool at slot since the last call, which forgets
// them; "" when none was noted.
std::string take_misplaced_reason(int slot);
// The start of that reason; a volume shown with it is never offered for Format.
inline constexpr char misplaced_reason_prefix[] = "misplaced devices: ";

// A slot's volume as shown before anything is mounted.
void reset_fs_status(int slot);
// The record's transport, rotational and removable flags as rdev* variables of the slot.
void publish_device_flags(int slot, const device *d);
// The same variables of a slot without a device: empty.
void clear_device_flags(int slot);
