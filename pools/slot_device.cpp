// Binding a present device to a slot. See slot_device.h.
#include "pools/slot_device.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "devices/inventory.h"
#include "devices/luks.h"
#include "devices/partition.h"
#include "state/var.h"
#include "util/log.h"
#include "util/text.h"

namespace {

std::mutex misplaced_lock;
// Guarded by its own mutex, not the state lock, so a device check can note devices while the mount
// that later takes them runs elsewhere. Each device is appended as given, so one noted twice is
// listed twice.
std::map<int, std::string> misplaced;  // pool slot -> its misplaced devices, blank-separated

}  // namespace

void note_misplaced_device(int slot, const std::string &device) {
  std::lock_guard hold(misplaced_lock);
  std::string &list = misplaced[slot];
  if (!list.empty()) list += ' ';
  // Stored in printable form, since the list is shown to the user in the unmountable reason.
  list += printable(device.c_str());
}

// Reading and erasing happen under one hold, so each noted device goes into exactly one reason;
// the next call returns "" until new notes arrive.
std::string take_misplaced_reason(int slot) {
  std::lock_guard hold(misplaced_lock);
  auto it = misplaced.find(slot);
  if (it == misplaced.end()) return "";
  std::string reason = std::string(misplaced_reason_prefix) + it->second +
                       " outside the pool's slots hold its file system (a member it gave up, "
                       "plugged in again): unplug them, or erase them to use them elsewhere";
  misplaced.erase(it);
  return reason;
}

void reset_fs_status(int slot) {
  put_var("diskFsStatus.%i=-", slot);
  put_var("diskFsSize.%i=0", slot);
  put_var("diskFsFree.%i=0", slot);
  put_var("diskFsUsed.%i=0", slot);
  put_var("diskFsColor.%i=grey-off", slot);
  put_var("diskExportable.%i=no", slot);
  put_var("diskFsJob.%i=", slot);
  put_var("diskFsJobPrcnt.%i=0", slot);
}

void publish_device_flags(int slot, const device *d) {
  put_var("rdevTransport.%i=%s", slot, d->transport.c_str());
  put_var("rdevRotational.%i=%i", slot, d->rotational);
  put_var("rdevRemovable.%i=%i", slot, d->removable);
}

void clear_device_flags(int slot) {
  put_var("rdevTransport.%i=", slot);
  put_var("rdevRotational.%i=", slot);
  put_var("rdevDiscard.%i=", slot);
  put_var("rdevRemovable.%i=", slot);
}

namespace {

// The device with that id when it is the boot device, which no slot ever gets.
const device *boot_device_of(const std::string &id) {
  // An empty id skips the lookup. The boot device is recognised by its device name matching
  // flashDevice, not by its id.
  const device *d = id.empty() ? nullptr : device_by_id(id.c_str());
  return d && d->name == var_text("flashDevice") ? d : nullptr;
}

void refuse_boot_device(const std::string &ident, const device *d) {
  INFO("%s: (%s) is the boot device: not assigned", ident.c_str(), d->name.c_str());
}

}  // namespace

device *assign_device_by_slot(int slot) {
  std::string ident = var_text("diskIdent.%i", slot);
  // slotId is a one-shot request: it is read, then cleared, and only a non-boot pick is copied
  // into diskIdSlot, where it persists.
  if (const char *requested = get_var("slotId.%i", slot)) {
    std::string pick = requested;
    put_var("slotId.%i", slot);
    if (const device *boot = boot_device_of(pick))
      refuse_boot_device(ident, boot);  // the slot keeps what it had
    else
      put_var("diskIdSlot.%i=%s", slot, pick.c_str());
  }
  // "-" (or no pick) means the disk the slot records; an empty pick takes the disk out.
  const char *picked = get_var("diskIdSlot.%i", slot);
  // Example: diskIdSlot unset or "-" gives diskId; diskIdSlot "X" gives "X"; diskIdSlot "" gives
  // "", and the check on wanted.empty() below returns nullptr with no claim.
  std::string wanted = !picked || strcmp(picked, "-") == 0 ? var_text("diskId.%i", slot) : picked;
  // A pick of the boot device (from a pool file, say) is dropped for the recorded disk.
  if (const device *boot = boot_device_of(wanted); boot && picked && strcmp(picked, "-") != 0) {
    refuse_boot_device(ident, boot);
    put_var("diskIdSlot.%i=-", slot);
    wanted = var_text("diskId.%i", slot);
  }
  if (wanted.empty()) return nullptr;
  device *d = device_by_id(wanted.c_str());
  if (!d) return nullptr;
  if (d->name == var_text("flashDevice")) {
    refuse_boot_device(ident, d);
    return nullptr;
  }
  // A nonzero claims means a slot imported earlier holds this record, so the first slot in import
  // order keeps it.
  if (d->claims) {
    ERR("%s: already assigned", ident.c_str());
    return nullptr;
  }
  // The record remembers its slot and ident, so later steps can map the device back without
  // searching the slots.
  d->claims = 1;
  d->slot = slot;
  d->ident = ident;

  // "no" clears the group. "auto" fills it with the device's host only while it is empty, so a
  // group the user set is kept. Any other value leaves the variable untouched.
  if (var_is("spinupGroups", "no")) {
    put_var("diskSpinupGroup.%i=", slot);
  } else if (var_is("spinupGroups", "auto") && var_text("diskSpinupGroup.%i", slot).empty()) {
    put_var("diskSpinupGroup.%i=%s", slot, d->host.c_str());
  }
  return d;
}

device *import_pool_device(int slot) {
  device *d = assign_device_by_slot(slot);
  if (d) {
    put_var("rdevId.%i=%s", slot, d->id.c_str());
    put_var("rdevName.%i=%s", slot, d->name.c_str());
    publish_device_flags(slot, d);
    put_var("rdevDiscard.%i=%i", slot, d->discard);
    uint64_t start = 0, size_kib = 0;
    // Fills start and size_kib, which stay 0 if it sets neither.
    put_rdevFormat(slot, d->name.c_str(), &start, &size_kib);
    put_var("rdevOffset.%i=%lu", slot, static_cast<unsigned long>(start));
    put_var("rdevSize.%i=%llu", slot, static_cast<unsigned long long>(size_kib));
    std::string recorded = var_text("diskId.%i", slot);
    // An empty diskId gives DISK_NEW and a different one gives DISK_WRONG. diskSize is overwritten
    // only for the recorded disk, so a wrong device never changes the size the slot keeps.
    if (recorded != d->id) {
      put_var("rdevStatus.%i=%s", slot, recorded.empty() ? "DISK_NEW" : "DISK_WRONG");
    } else {
      put_var("rdevStatus.%i=DISK_OK", slot);
      put_var("diskSize.%i=%llu", slot, static_cast<unsigned long long>(size_kib));
    }
    std::string name = d->name + partition_suffix(d->name.c_str());
    put_var("diskName.%i=%s", slot, name.c_str());
    put_var("diskLuksState.%i=%d", slot, device_luks_state(name.c_str()));
    put_diskNameMapped(slot);
    INFO("import %d pool device: (%s) %s", slot, d->name.c_str(), d->id.c_str());
  } else {
    put_var("rdevId.%i=", slot);
    put_var("rdevName.%i=", slot);
    clear_device_flags(slot);
    put_var("rdevFormat.%i=0", slot);
    put_var("rdevFormatString.%i=-", slot);
    put_var("rdevOffset.%i=0", slot);
    put_var("rdevSize.%i=0", slot);
    // DISK_NP means the slot records no disk; DISK_NP_MISSING means it records one that is absent
    // or was refused.
    put_var("rdevStatus.%i=%s", slot,
            var_text("diskId.%i", slot).empty() ? "DISK_NP" : "DISK_NP_MISSING");
    put_var("diskName.%i=", slot);
    put_var("diskNameMapped.%i=", slot);
    put_var("diskLuksState.%i=0", slot);
    INFO("import %d pool device: no device", slot);
  }
  // These counters and the file-system variables are reset whether or not a device was claimed.
  put_var("rdevSpundown.%i=0", slot);
  put_var("rdevTemp.%i=*", slot);
  put_var("rdevNumReads.%i=0", slot);
  put_var("rdevNumWrites.%i=0", slot);
  put_var("rdevNumErrors.%i=0", slot);
  put_var("diskNumber.%i=%i", slot, slot);
  reset_fs_status(slot);
  return d;
}

// Copies rdevId and rdevSize, so it is meaningful only after import_pool_device has published them
// for a claimed device.
void record_disk_info(int slot) {
  put_var("rdevStatus.%i=%s", slot, "DISK_OK");
  put_var("diskId.%i=%s", slot, var_text("rdevId.%i", slot).c_str());
  put_var("diskIdSlot.%i=-", slot);
  put_var("diskSize.%i=%s", slot, var_text("rdevSize.%i", slot).c_str());
}
