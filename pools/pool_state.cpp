// Pool state. See pool_state.h.
//
// A pool is evaluated from its member statuses (import_pool_device) and its shape
// (diskFsProfile, diskFsWidth, diskFsGroups, diskSlots). The configured width is the slots
// that hold the file system; slots past it hold expansion devices. Evaluation never stops
// anything: an "ERROR:" state is a result the array start refuses on.
#include "pools/pool_state.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/inventory.h"
#include "devices/luks.h"
#include "pools/btrfs.h"
#include "pools/fs_types.h"
#include "pools/pool_config.h"
#include "pools/slot_device.h"
#include "state/var.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

// Every state here begins "ERROR:", the prefix import_pools tests before it starts a pool; the
// array start refuses on these too.
constexpr char too_many[] = "ERROR:too many wrong or missing devices";
constexpr char too_small[] = "ERROR:replacement device too small";
constexpr char invalid_expansion[] = "ERROR:invalid expansion";
constexpr char missing_devices[] = "ERROR:missing devices";
constexpr char unknown_vfstype[] = "ERROR:unknown vfstype";
constexpr char orphan_subpool[] = "ERROR:orphan ZFS subpool";
constexpr char invalid_config[] = "ERROR:invalid config";
constexpr char new_too_small[] = "ERROR:new device too small";

// How many members a btrfs data profile can lose. A profile not listed (single, dup, raid0)
// tolerates none, since pool_state_btrfs starts from 0.
constexpr struct {
  const char *profile;
  int tolerated;
} btrfs_tolerance[] = {
    {"raid1", 1}, {"raid10", 1}, {"raid5", 1}, {"raid1c3", 2}, {"raid6", 2}, {"raid1c4", 3},
};

// Losses tolerated per raidz group; a mirror's tolerance (width - 1) is worked out in
// pool_state_zfs instead.
constexpr struct {
  const char *profile;
  int tolerated;
} raidz_tolerance[] = {{"raidz1", 1}, {"raidz2", 2}, {"raidz3", 3}};

std::string status_of(int slot) { return var_text("rdevStatus.%i", slot); }

// An empty or unparsable value reads as 0, so a replacement of unknown size compares below any
// recorded nonzero size.
uint64_t size_var(const char *key, int slot) {
  return parse_number<uint64_t>(var_text("%s.%i", key, slot)).value_or(0);
}

// Inside the configured width, a slot without a device is one the pool does without and a
// new device is a replacement.
void mark_width(int first, int count) {
  // Only slots inside the width change: DISK_NEW there becomes DISK_DSBL_NEW, which replacement()
  // matches. Slots past the width keep DISK_NEW, and count_new counts them as expansion devices.
  for (int s = first; s < first + count; s++) {
    std::string st = status_of(s);
    if (st == "DISK_NP")
      put_var("rdevStatus.%i=DISK_NP_DSBL", s);
    else if (st == "DISK_NEW")
      put_var("rdevStatus.%i=DISK_DSBL_NEW", s);
  }
}

// The statuses whose device takes over a member and must be checked for size.
bool replacement(const std::string &status) {
  return status == "DISK_WRONG" || status == "DISK_DSBL_NEW";
}

int count_new(int first, int count) {
  int k = 0;
  for (int s = first; s < first + count; s++) k += status_of(s) == "DISK_NEW";
  return k;
}

// nullptr (a main pool) is neither.
bool is_cache_or_spares(const char *kind) {
  return kind && (strcmp(kind, "cache") == 0 || strcmp(kind, "spares") == 0);
}

// Nothing present and nothing recorded in any slot: a pool that has no devices yet.
bool without_devices(int slot, int count) {
  // With count 0 the loop does not run and the answer is true.
  for (int s = slot; s < slot + count; s++)
    if (status_of(s) != "DISK_NP") return false;
  return true;
}

// Erases the recorded device of a member that is not in its slot (see stray_member_device).
void erase_recorded_device(int slot) {
  // Only a device stray_member_device finds is touched. Every signature is erased, first on the
  // partition, then on the whole device.
  const device *d = stray_member_device(slot);
  if (!d) return;
  std::string name = d->name;
  const char *quoted = shell_quote(danger(name.c_str()));
  shcmd("/sbin/wipefs -af --lock /dev/'%s%s'", quoted, partition_suffix(name.c_str()));
  shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(danger(name.c_str())));
}

// At least one character must come before ".cfg", so a bare ".cfg" is skipped, and
// "<name>.cfg.new" never matches.
int cfg_file(const struct dirent *e) {
  size_t len = strlen(e->d_name);
  return len >= 5 && strcmp(e->d_name + len - 4, ".cfg") == 0;
}

}  // namespace

// The first device in inventory order that matches the recorded diskId, is not free, has no claim
// and is not the flash device. An empty id or "remove" finds none.
const device *stray_member_device(int slot) {
  std::string id = var_text("diskId.%i", slot);
  if (id.empty() || id == "remove") return nullptr;
  std::string flash = var_text("flashDevice");
  for (const device &d : devices)
    if (d.presence != device_free && d.id == id && !d.claims && d.name != flash) return &d;
  return nullptr;
}

// Without a UUID, open when the volume is encrypted or its type is still "auto". With a UUID, an
// encrypted volume opens only for DISK_OK, an "auto" one for DISK_OK or DISK_NEW. Example:
// encrypted, UUID set, DISK_NEW gives false.
bool luks_open_wanted(const std::string &type, int encrypted, bool has_uuid,
                      const std::string &status) {
  if (!has_uuid) return encrypted || type == "auto";
  if (encrypted && status == "DISK_OK") return true;
  return type == "auto" && (status == "DISK_OK" || status == "DISK_NEW");
}

// A reformat request ends in 0 whatever happened. Otherwise 3 when some failure other than a
// missing key occurred and nothing opened, which is tested before the missing count: opened 0,
// missing 1, other 1 gives 3.
int luks_start_result(int opened, int missing, int other, bool reformat) {
  if (reformat) return 0;
  if (other && !opened) return 3;
  if (missing) return 2;
  return 0;
}

// Loads the main pool at `slot` and each subpool that has a file, in the fixed kind order, into
// the slots right after it. Example: a 2-member pool at 10 and a 1-member cache put the cache at
// 12 and return 3. A pool without a file returns 0.
int import_pool(const char *name, int slot) {
  purge_disk_vars(slot);
  // slot_count covers only the slots loaded so far. It is raised before each import_pool_devices
  // so that the new slots count as loaded while they are evaluated.
  slot_count = slot;
  int n = get_pool_config(name, slot);
  if (n == 0) return 0;
  slot_count = slot + n;
  import_pool_devices(name, slot, n);
  int total = n;
  int base = slot + n;
  for (const char *kind : {"special", "logs", "dedup", "cache", "spares"}) {
    std::string sub = std::string(name) + "~" + kind;
    int m = get_pool_config(sub.c_str(), base);
    if (m <= 0) continue;
    slot_count = base + m;
    import_pool_devices(sub.c_str(), base, m);
    base += m;
    total += m;
  }
  return total;
}

// Pools are placed one after another from `first`, in versionsort order of their file names.
// Subpool files are skipped here, and the return is the number of slots used. With `start`, an
// "auto" or RECOVER pool is recovered first and then started, unless it is in an ERROR state.
int import_pools(int first, int start) {
  struct dirent **list = nullptr;
  int entries = scandir(pools_dir.c_str(), &list, cfg_file, versionsort);
  if (entries < 0) {
    // A boot volume without pools has no directory for them.
    if (errno == ENOENT)
      DBG("scandir: %s %m", pools_dir.c_str());
    else
      ERR("scandir: %s %m", pools_dir.c_str());
    return 0;
  }
  int slot = first;
  for (int e = 0; e < entries; e++) {
    std::string name = list[e]->d_name;
    // Strips ".cfg"; cfg_file guarantees the name holds a dot.
    name.resize(name.rfind('.'));
    if (!valid_pool_name(name.c_str())) {
      INFO("skipping invalid cfg pool name: %s", printable(name.c_str()).c_str());
      continue;
    }
    if (subpool_kind(name.c_str())) continue;  // loaded with its main pool
    int n = import_pool(name.c_str(), slot);
    // A pool in an "ERROR:" state is left alone: the array start refuses on it, and
    // starting it anyway would mark and erase members on a decision never made.
    auto failed = [slot] { return var_text("diskState.%i", slot).starts_with("ERROR:"); };
    if (n > 0 && start && !failed()) {
      if (var_text("diskFsType.%i", slot) == "auto" ||
          var_text("diskState.%i", slot) == "RECOVER") {
        // A nonzero result means recover_pool rewrote the pool file. The slots are released and
        // the pool is loaded again, so that its state is evaluated from the new file.
        if (recover_pool(slot)) {
          unassign_slots(slot, n);
          n = import_pool(name.c_str(), slot);
        }
      }
      // Checked again, because the reload may have produced an ERROR state.
      if (n > 0 && !failed()) start_pool(slot);
    }
    slot += n;
  }
  for (int e = 0; e < entries; e++) free(list[e]);
  free(list);
  return slot - first;
}

// Members after the first are named by the pool name and their 1-based position ("cache" gives
// "cache2", "cache3") and copy the first slot's spin settings. diskSbNumDisks is the position of
// the last slot not DISK_NP: statuses OK, NP, OK, NP give 3. The state is evaluated only after
// every member has its status.
int import_pool_devices(const char *name, int slot, int count) {
  put_var("diskIdent.%i=%s", slot, name);
  int present = 0, last = 0;
  for (int i = 0; i < count; i++) {
    int s = slot + i;
    put_var("diskType.%i=Cache", s);
    if (i >= 1) {
      put_var("diskIdent.%i=%s%d", s, name, i + 1);
      put_var("diskSpindownDelay.%i=%s", s, var_text("diskSpindownDelay.%i", slot).c_str());
      put_var("diskSpinupGroup.%i=%s", s, var_text("diskSpinupGroup.%i", slot).c_str());
    }
    if (import_pool_device(s)) present++;
    if (status_of(s) != "DISK_NP") last = i + 1;
  }
  put_var("diskNumDevices.%i=%d", slot, present);
  put_var("diskSbNumDisks.%i=%d", slot, last);
  put_var("diskState.%i=%s", slot, pool_state(slot, count, present));
  return count;
}

// When disk_fs_type returns false, the zfs evaluation answers. A single slot needs DISK_OK or
// DISK_NEW, and without a recorded width it is RECOVER. Several slots of a single-device type are
// refused.
const char *pool_state(int slot, int count, int present) {
  std::string type;
  if (!disk_fs_type(slot, &type, nullptr)) return pool_state_zfs(slot, count, present);
  // A pool just made, its slots not yet given devices: nothing to start, nothing to refuse.
  if (without_devices(slot, count)) return "STOPPED";
  if (count == 1) {
    std::string st = status_of(slot);
    if (st != "DISK_OK" && st != "DISK_NEW") return too_many;
    return get_var_int("diskFsWidth.%i", slot) ? "STOPPED" : "RECOVER";
  }
  const fs_type *fs = fs_type_of(type);
  if (fs && fs->pool == fs_pool::single_device) return invalid_expansion;
  // This comes before the unknown-type check, so a volume without a UUID gets RECOVER (all
  // present) or missing devices whatever its type.
  if (var_text("diskUUID.%i", slot).empty()) return present == count ? "RECOVER" : missing_devices;
  if (!fs) return unknown_vfstype;
  switch (fs->id) {
    case fs_id::btrfs: return pool_state_btrfs(slot, count, present);
    case fs_id::zfs: return pool_state_zfs(slot, count, present);
    case fs_id::xfs:
    case fs_id::reiserfs: break;  // single device: refused above
  }
  return unknown_vfstype;
}

// Example: raid1, width 2, three slots. If both members are OK and the third slot is DISK_NEW, k
// is 1 and the result is STOPPED. If a member is absent, its slot becomes DISK_NP_DSBL and bad is
// 1, and the new device then makes it an invalid expansion.
const char *pool_state_btrfs(int slot, int count, int present) {
  (void)present;
  int width = get_var_int("diskFsWidth.%i", slot);
  if (width <= 0) return "RECOVER";
  std::string profile = var_text("diskFsProfile.%i", slot);
  int tolerated = 0;
  for (const auto &t : btrfs_tolerance)
    if (profile == t.profile) tolerated = t.tolerated;
  // The walk stays inside the pool: a width above the slot count (a member dropped) counts
  // the members beyond the slots as missing.
  int inside = std::min(width, count);
  int bad = width - inside;
  if (bad > tolerated) return too_many;
  // This must run before the walk, so that a new device inside the width is counted as a bad
  // member and size-checked as a replacement.
  mark_width(slot, inside);
  for (int s = slot; s < slot + inside; s++) {
    std::string st = status_of(s);
    if (st == "DISK_OK") continue;
    if (++bad > tolerated) return too_many;
    // A replacement is compared with the size recorded for its own slot.
    if (replacement(st) && size_var("rdevSize", s) < size_var("diskSize", s)) return too_small;
  }
  int k = count_new(slot + inside, count - inside);
  // An expansion only into a healthy pool, and every slot past the width a new device.
  if ((bad > 0 && k > 0) || count != inside + k) return invalid_expansion;
  return "STOPPED";
}

// A subpool must belong to a loaded zfs main pool, and one without groups is only checked for
// presence. Groups missing from the config are derived: 7 slots of width 2 give 3 groups and 6
// configured slots, and the 7th must be new.
const char *pool_state_zfs(int slot, int count, int present) {
  std::string name = var_text("diskIdent.%i", slot);
  const char *kind = subpool_kind(name.c_str());
  std::string profile = var_text("diskFsProfile.%i", slot);
  int width = get_var_int("diskFsWidth.%i", slot);
  int groups = get_var_int("diskFsGroups.%i", slot);
  if (kind) {
    if (!valid_subpool(name.c_str())) return orphan_subpool;
    if (groups == 0) return present == count ? "STOPPED" : missing_devices;
  }
  if (width <= 0) return invalid_config;
  if (groups <= 0) groups = count / width;
  int configured = width * groups;
  if (configured > count) return invalid_config;
  mark_width(slot, configured);
  // Without a profile (stripes) no loss is tolerated, except width - 1 for cache and spares.
  if (profile.empty()) {
    int tolerated = is_cache_or_spares(kind) ? width - 1 : 0;
    int bad = 0;
    for (int s = slot; s < slot + configured; s++) bad += status_of(s) != "DISK_OK";
    if (bad > tolerated) return too_many;
  } else {
    int tolerated = 0;
    if (profile == "mirror") tolerated = width - 1;
    for (const auto &t : raidz_tolerance)
      if (profile == t.profile) tolerated = t.tolerated;
    int bad = 0;
    uint64_t smallest = 0;
    // Each group of `width` consecutive slots is judged alone: its loss count restarts, and a
    // replacement must reach the smallest size among the group's OK members. When that size is 0,
    // the size check never fails.
    for (int j = 0; j < configured; j++) {
      if (j % width == 0) {
        bad = 0;
        smallest = pool_smallest_size(slot + j, width);
      }
      std::string st = status_of(slot + j);
      if (st == "DISK_OK") continue;
      if (++bad > tolerated) return too_many;
      if (replacement(st) && size_var("rdevSize", slot + j) < smallest) return too_small;
    }
  }
  int k = count_new(slot + configured, count - configured);
  // Slots past the configuration that are not all new: invalid when any is new, RECOVER when none
  // is.
  if (count != configured + k) return k > 0 ? invalid_expansion : "RECOVER";
  if (k == 0) return "STOPPED";
  // Attachable devices (with groups == 1 they are the slots right after the width) must each be at
  // least the smallest OK member of the first group.
  if (can_attach(kind, profile.c_str(), width, groups, k)) {
    uint64_t smallest = pool_smallest_size(slot, width);
    for (int s = slot + width; s < slot + width + k; s++) {
      uint64_t size = size_var("rdevSize", s);
      if (size < smallest) {
        INFO("%s: too small: %llu %llu", name.c_str(), static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(smallest));
        return new_too_small;
      }
    }
  } else if (width > 1 && k % width != 0) {
    INFO("%s: invalid expansion: not multiple of %d", name.c_str(), width);
    return invalid_expansion;
  }
  return "STOPPED";
}

// Only DISK_OK slots with a nonzero diskSize count; 0 when there is none.
uint64_t pool_smallest_size(int first, int count) {
  uint64_t smallest = 0;
  for (int s = first; s < first + count; s++) {
    if (status_of(s) != "DISK_OK") continue;
    uint64_t size = size_var("diskSize", s);
    if (size && (!smallest || size < smallest)) smallest = size;
  }
  return smallest;
}

// Only a single group, and never cache or spares: a width-1 pool takes up to 3 new devices, a
// mirror of width 3 or less exactly one.
bool can_attach(const char *kind, const char *profile, int width, int groups, int count) {
  if (is_cache_or_spares(kind)) return false;
  if (groups != 1) return false;
  return (width == 1 && count <= 3) ||
         (profile && strcmp(profile, "mirror") == 0 && width <= 3 && count == 1);
}

// The text before the last "~" must be the name of a loaded slot whose type names zfs. A name
// without "~" is refused.
bool valid_subpool(const char *name) {
  const char *tilde = strrchr(name, '~');
  if (!tilde) return false;
  std::string main(name, static_cast<size_t>(tilde - name));
  int slot = 0;
  if (!find_disk_idx(main.c_str(), &slot)) return false;
  return fs_type_names(var_text("diskFsType.%i", slot), fs_id::zfs);
}

// Walks the main pool, then each subpool by diskSlots, until next_subpool_kind gives nullptr; ""
// only starts the loop. Each part is marked STARTED and saved. A missing member of a single-group
// mirror or raid1 shrinks the width and becomes "remove", which update_pool_cfg drops. Returns
// whether any member was removed.
bool start_pool(int slot) {
  std::string name = var_text("diskIdent.%i", slot);
  bool removed = false;
  int p = slot;
  const char *kind = "";
  while (kind) {
    // At least 1, so the walk always moves forward.
    int slots = std::max(1, get_var_int("diskSlots.%i", p));
    std::string profile = var_text("diskFsProfile.%i", p);
    int groups = get_var_int("diskFsGroups.%i", p);
    for (int s = p; s < p + slots; s++) {
      std::string st = status_of(s);
      if (var_text("diskIdent.%i", s).find("~spares") != std::string::npos || st == "DISK_NEW") {
        record_disk_info(s);
      } else if (st == "DISK_WRONG") {
        erase_recorded_device(s);
        put_var("rdevStatus.%i=DISK_DSBL_NEW", s);
      } else if (st == "DISK_NP_MISSING") {
        erase_recorded_device(s);
        if ((profile == "mirror" || profile == "raid1") && groups == 1) {
          put_var("diskFsWidth.%i=%d", p, get_var_int("diskFsWidth.%i", p) - 1);
          put_var("diskId.%i=remove", s);
          removed = true;
        } else {
          put_var("rdevStatus.%i=DISK_NP_DSBL", s);
          put_var("diskId.%i=", s);
        }
      }
    }
    put_var("diskState.%i=STARTED", p);
    put_pool_settings(p);
    p += slots;
    kind = next_subpool_kind(p, name.c_str());
  }
  return removed;
}

// A volume's first slot sets the type, encryption and UUID state that its member slots after it
// use. Slots before the first volume, parity and flash slots, and empty data slots are skipped.
// Result states 1 and 5 count as opened, 2 as missing, any other nonzero one as other.
int missing_luks() {
  int opened = 0, missing = 0, other = 0;
  std::vector<int> wanted;
  bool volume = false;  // a volume slot was seen: its values hold for the slots after it
  std::string type;
  int encrypted = 0;
  bool has_uuid = false;
  for (int slot = 0; slot < slot_count; slot++) {
    if (is_parity_slot(slot) || is_flash_slot(slot)) continue;
    std::string st = status_of(slot);
    if (is_data_slot(slot) && st == "DISK_NP") continue;
    if (is_fs_slot(slot)) {
      volume = true;
      disk_fs_type(slot, &type, &encrypted);
      std::string ident = var_text("diskIdent.%i", slot);
      // A single-slot volume is treated as one without a UUID.
      has_uuid =
          total_pool_slots(slot, ident.c_str()) != 1 && !var_text("diskUUID.%i", slot).empty();
    } else if (!volume) {
      continue;
    }
    if (luks_open_wanted(type, encrypted, has_uuid, st)) wanted.push_back(slot);
  }
  // Opened side by side (a real key derivation takes seconds each); logged in slot order.
  disk_luksOpen_each(wanted, [&](int slot, int state) {
    if (state == 0) return;
    INFO("%s: %s", var_text("diskIdent.%i", slot).c_str(), luks_status_text(state));
    if (state == 1 || state == 5)
      opened++;
    else if (state == 2)
      missing++;
    else
      other++;
  });
  return luks_start_result(opened, missing, other, get_var("luksReformat") != nullptr);
}

// Probes the members with blkid; when no type is found, nothing changes and 0 is returned. A
// single-device type needs exactly one slot, btrfs and zfs recover through their own code, and any
// other type keeps the slot count. A nonzero result records the type ("luks:" first for a LUKS
// mapping) and the checked UUID, then saves the file.
int recover_pool(int slot) {
  std::string name = var_text("diskIdent.%i", slot);
  int slots = total_pool_slots(slot, name.c_str());
  INFO("%s: recover volume", name.c_str());
  std::string uuid;
  int luks = 0;
  std::string type = disk_blkid_fsType(slot, &uuid, &luks);
  if (type.empty()) return 0;
  int result = slots;
  const fs_type *fs = fs_type_of(type);
  if (fs && fs->pool == fs_pool::single_device) {
    if (slots != 1) {
      INFO("%s: recover volume: slots %d should be 1", name.c_str(), slots);
      return 0;
    }
    put_var("diskFsProfile.%i=", slot);
    put_var("diskFsWidth.%i=1", slot);
    put_var("diskFsGroups.%i=1", slot);
    // The device that holds the file system is the member. The pick (diskIdSlot) is "-"
    // once the start recorded it, so the id comes from the device found in the slot; an
    // array slot's record belongs to the md driver.
    if (!is_array_slot(slot)) {
      std::string id = var_text("rdevId.%i", slot);
      std::string picked = var_text("diskIdSlot.%i", slot);
      // The pick serves only when no device id was found in the slot and the pick is not "-".
      if (id.empty() && picked != "-") id = picked;
      if (!id.empty()) put_var("diskId.%i=%s", slot, id.c_str());
    }
    put_var("diskIdSlot.%i=-", slot);
    result = 1;
  } else if (fs && fs->id == fs_id::btrfs) {
    result = recover_pool_btrfs(slot, name.c_str(), uuid.c_str());
  } else if (fs && fs->id == fs_id::zfs) {
    result = recover_pool_zfs(slot, name.c_str(), uuid.c_str());
  }
  if (result) {
    put_var("diskFsType.%i=%s%s", slot, luks ? "luks:" : "", type.c_str());
    if (!is_array_slot(slot)) {
      // The UUID reaches command lines: only a UUID's characters are kept.
      if (!valid_fs_id(type.c_str(), uuid.c_str())) {
        INFO("%s: recover volume: invalid uuid %s", name.c_str(), printable(uuid.c_str()).c_str());
        uuid.clear();
      }
      put_var("diskUUID.%i=%s", slot, uuid.c_str());
    }
    put_pool_settings(slot);
  }
  return result;
}

// Every slot holding a device (a status that is not empty and not a "_NP" one, and an rdevName)
// gets its LUKS header and signatures erased; when the pool is not started, the whole device is
// wiped too. The slot's id is cleared, its found device becomes its pick, and its size is reset.
// The pool's UUID and groups are cleared and every part saved. Returns 0.
int wipe_pool(int slot, int started) {
  std::string name = var_text("diskIdent.%i", slot);
  int slots = total_pool_slots(slot, name.c_str());
  for (int s = slot; s < slot + slots; s++) {
    std::string st = status_of(s);
    if (st.empty() || st.find("_NP") != std::string::npos) continue;
    std::string dev = var_text("rdevName.%i", s);
    if (dev.empty()) continue;
    if (started) disk_luksClose(s);
    const char *suffix = partition_suffix(dev.c_str());
    shcmd("/usr/sbin/cryptsetup luksErase /dev/'%s%s'", shell_quote(danger(dev.c_str())), suffix);
    put_var("diskLuksState.%i=0", s);
    shcmd("/sbin/wipefs -af --lock /dev/'%s%s'", shell_quote(danger(dev.c_str())), suffix);
    if (!started) shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(danger(dev.c_str())));
    put_var("diskId.%i=", s);
    put_var("diskIdSlot.%i=%s", s, var_text("rdevId.%i", s).c_str());
    put_var("diskSize.%i=0", s);
  }
  put_var("diskUUID.%i=", slot);
  put_var("diskFsGroups.%i=", slot);
  put_pool_settings_mult(slot, slots);
  return 0;
}
