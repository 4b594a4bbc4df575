// Volume format. See format.h.
#include "pools/format.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/partition.h"
#include "pools/fs_types.h"
#include "pools/pool_config.h"
#include "pools/shell_words.h"
#include "state/var.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

// One row per btrfs profile a pool may store in diskFsProfile: the fewest devices it may be made
// on, and the data (-d) and metadata (-m) options passed to mkfs.btrfs. valid_profile and
// btrfs_profile_options both search it by exact name.
constexpr struct {
  const char *profile;
  int minimum;
  const char *options;
} btrfs_profiles[] = {
    {"single", 1, "-d single -m dup"},       {"raid0", 2, "-d raid0 -m raid1"},
    {"raid1", 2, "-d raid1 -m raid1"},       {"raid1c3", 3, "-d raid1c3 -m raid1c3"},
    {"raid1c4", 4, "-d raid1c4 -m raid1c4"}, {"raid10", 4, "-d raid10 -m raid10"},
    {"raid5", 3, "-d raid5 -m raid1"},       {"raid6", 4, "-d raid6 -m raid1c3"},
};

// The common end of the single-device types.
int finish_single(int slot, const char *autotrim) {
  // Compression is written as off for every single-device type; autotrim is whatever the caller
  // passes.
  put_var("diskAutotrim.%i=%s", slot, autotrim);
  put_var("diskCompression.%i=off", slot);
  put_pool_settings(slot);
  return 0;
}

// Runs only if initialize_disk yields a name. A nonzero tool status is returned as it is, with the
// slot's variables untouched. Only a zero status clears diskUUID and records the settings.
int mkfs_single(int slot, const fs_type &fs, int encrypted) {
  std::string name = initialize_disk(slot, encrypted);
  if (name.empty()) return -1;
  int rc;
  if (fs.id == fs_id::xfs) {
    rc = shcmd("%s", mkfs_xfs_command(danger(name.c_str())).c_str());
  } else {
    // For reiserfs the command line gets the initialize_disk name itself, whereas xfs gets
    // danger's result.
    danger(name.c_str());
    rc = shcmd("%s", mkreiserfs_command(name.c_str()).c_str());
  }
  if (rc != 0) return rc;
  // Cleared rather than read back: no UUID is taken from these tools' output.
  put_var("diskUUID.%i=", slot);
  // reiserfs keeps no autotrim (fs_option::none), so it is always written "off". xfs takes
  // get_diskAutotrim's value.
  return finish_single(slot, fs.autotrim == fs_option::none ? "off" : get_diskAutotrim(slot));
}

// The member count and profile are settled before any disk is touched. With 1 device the result is
// "single" ("-d single -m dup"), whatever diskFsProfile says. With 3 devices and an empty profile
// it is raid1. With 2 devices and raid5 the minimum of 3 is not met, so the result is nullptr and
// the format stops at "invalid profile".
int mkfs_btrfs(int slot, int encrypted) {
  int n = parse_number<int>(NEED_VAR("diskSlots.%i", slot)).value_or(0);
  std::string profile = btrfs_profile_for(n, NEED_VAR("diskFsProfile.%i", slot));
  const char *options = btrfs_profile_options(profile.c_str(), n);
  if (!options) {
    INFO("invalid profile");
    return -1;
  }
  // Width is the member count and there is one group, whatever the profile.
  put_var("diskFsWidth.%i=%d", slot, n);
  put_var("diskFsGroups.%i=1", slot);
  std::vector<std::string> devices;
  // Members slot..slot+n-1 are readied in order. The first that yields no name ends the format
  // with -1, after the earlier ones were already readied.
  for (int i = 0; i < n; i++) {
    std::string name = initialize_disk(slot + i, encrypted);
    if (name.empty()) return -1;
    devices.push_back(danger(name.c_str()));
  }
  // Emptied before mkfs runs, so a failed format leaves the slot with no UUID rather than the
  // previous volume's.
  put_var("diskUUID.%i=", slot);
  // made_btrfs_uuid gives "" both when mkfs fails and when it prints no UUID, so either case
  // returns -1 here.
  std::string uuid = made_btrfs_uuid(mkfs_btrfs_command(options, devices));
  if (uuid.empty()) return -1;
  put_var("diskUUID.%i=%s", slot, uuid.c_str());
  put_var("diskAutotrim.%i=%s", slot, get_diskAutotrim(slot));
  put_var("diskCompression.%i=%s", slot, get_diskCompression(slot));
  put_pool_settings(slot);
  return 0;
}

// Visits the pool's main pool and each subpool in turn: fn(p, kind) for every one, until
// fn returns nonzero (that result), else 0. *walked is the slots visited.
template <typename F>
int walk_pool(int slot, const char *pool, int *walked, F fn) {
  // Example: a pool at slot 5 with diskSlots 4, and slot 9 named "tank~cache" with 2. The calls
  // are fn(5,"") then fn(9,"cache"). Slot 11 is not a subpool, so *walked becomes 6. A zero or
  // unparsable count still advances by one.
  const char *kind = "";
  int p = slot;
  while (kind) {
    if (int rc = fn(p, kind)) return rc;
    int slots = parse_number<int>(NEED_VAR("diskSlots.%i", p)).value_or(0);
    p += slots > 0 ? slots : 1;
    kind = next_subpool_kind(p, pool);
  }
  *walked = p - slot;
  return 0;
}

// Walks the pool twice. The first pass only checks each section and records diskFsGroups. The
// second readies the disks and builds one vdev string. The pool is then created, its guid
// recorded, its files saved and the pool exported.
int mkfs_zfs(int slot, int encrypted) {
  std::string pool = NEED_VAR("diskIdent.%i", slot);
  int walked = 0;
  int rc = walk_pool(slot, pool.c_str(), &walked, [&](int p, const char *kind) {
    // A pool with spares would be refused at every mount: it is not made.
    if (strcmp(kind, "spares") == 0) {
      INFO("%s: zfs spares not supported", pool.c_str());
      return -1;
    }
    int slots = parse_number<int>(NEED_VAR("diskSlots.%i", p)).value_or(0);
    // A one-device section is forced to a plain stripe of width 1, whatever profile was chosen,
    // before its shape is checked.
    if (slots == 1) {
      put_var("diskFsProfile.%i=", p);
      put_var("diskFsWidth.%i=1", p);
    }
    int width = parse_number<int>(NEED_VAR("diskFsWidth.%i", p)).value_or(0);
    // A width reading as 0, or one that does not divide the slot count, gives -1. For example, 6
    // slots at width 2 make 3 groups, while width 4 is refused.
    int groups = zfs_groups(slots, width);
    // Every section is judged before any disk is readied.
    if (groups < 0 || !valid_profile("zfs", NEED_VAR("diskFsProfile.%i", p))) {
      INFO("%s: invalid profile: '%s' %s %d %d", pool.c_str(), kind,
           printable(NEED_VAR("diskFsProfile.%i", p)).c_str(), slots, width);
      return -1;
    }
    put_var("diskFsGroups.%i=%d", p, groups);
    return 0;
  });
  if (rc) return -1;
  std::string vdevs;
  rc = walk_pool(slot, pool.c_str(), &walked, [&](int p, const char *kind) {
    std::string profile = NEED_VAR("diskFsProfile.%i", p);
    // Every section appends its kind and devices to the same vdevs string in walk order, so
    // subpool keywords follow the main pool's devices.
    if (build_vdev_list(vdevs, kind, p, parse_number<int>(NEED_VAR("diskSlots.%i", p)).value_or(0),
                        profile.c_str(),
                        parse_number<int>(NEED_VAR("diskFsWidth.%i", p)).value_or(0),
                        encrypted) < 0) {
      INFO("%s: %s device error", pool.c_str(), kind);
      return -1;
    }
    return 0;
  });
  if (rc) return -1;
  if (shcmd("%s", zpool_create_command(pool.c_str(), vdevs).c_str()) != 0) return -1;
  {
    // The guid is the first line of zpool get's header-less, value-only output. If the stream
    // cannot be opened or yields no line, the guid is "" and fails valid_guid.
    unique_stream s(stream_open_bounded(false, "exec /usr/sbin/zpool get -H -o value guid '%s'",
                                        shell_quote(pool.c_str())));
    std::string guid = s && stream_getline(s.get()) >= 0 ? s.get()->line : "";
    // The guid names the pool on every later import's command line.
    if (!valid_guid(guid.c_str())) {
      INFO("%s: invalid guid: %s", pool.c_str(), printable(guid.c_str()).c_str());
      // An unusable guid is stored as empty rather than failing: the pool already exists and the
      // format still returns 0.
      guid.clear();
    }
    put_var("diskUUID.%i=%s", slot, guid.c_str());
  }
  put_var("diskAutotrim.%i=%s", slot, get_diskAutotrim(slot));
  put_var("diskCompression.%i=%s", slot, get_diskCompression(slot));
  // Saves the file of the main pool and of each walked subpool, including the diskFsGroups set in
  // the first pass.
  put_pool_settings_mult(slot, walked);
  // mount_disk imports it again.
  shcmd("/usr/sbin/zpool export -f '%s'", shell_quote(pool.c_str()));
  return 0;
}

}  // namespace

// An unknown kind is false. xfs and reiserfs refuse every profile, even "", while for zfs "" is
// accepted. For example, ("btrfs","raid1c3") is true and ("zfs","raid1") is false.
bool valid_profile(const char *kind, const char *profile) {
  const fs_type *fs = fs_type_of(kind);
  if (!fs) return false;
  switch (fs->id) {
    case fs_id::btrfs:
      for (const auto &p : btrfs_profiles)
        if (strcmp(p.profile, profile) == 0) return true;
      return false;
    case fs_id::zfs:
      for (const char *p : {"", "mirror", "raidz1", "raidz2", "raidz3"})
        if (strcmp(p, profile) == 0) return true;
      return false;
    case fs_id::xfs:
    case fs_id::reiserfs: return false;  // single device: no profile
  }
  return false;
}

// For more than one device the caller's pointer comes back unchecked, so btrfs_profile_options may
// still reject it.
const char *btrfs_profile_for(int devices, const char *profile) {
  if (devices == 1) return "single";
  return *profile ? profile : "raid1";
}

// Returns a pointer into line itself, past "UUID: " (6 characters) and any further blanks. The
// rest of the line is the result, valid only while line is.
const char *mkfs_btrfs_uuid(const char *line) {
  const char *at = strstr(line, "UUID: ");
  if (!at) return nullptr;
  at += 6;
  while (*at == ' ' || *at == '\t') at++;
  return at;
}

std::string made_btrfs_uuid(const std::string &command) {
  std::string uuid;
  unique_stream s(stream_open_log("exec %s", command.c_str()));
  if (!s) return uuid;
  // Every line is searched and the last UUID found wins. It is copied at once because the pointer
  // is into the stream's line.
  while (stream_getline_log(s.get()) >= 0)
    if (const char *found = mkfs_btrfs_uuid(s.get()->line)) uuid = found;
  // A UUID printed before the tool failed names no usable volume.
  if (s.close() != 0) uuid.clear();
  return uuid;
}

// 6 slots of width 3 give 2 groups. 6 of width 4, or any width of 0 or less, give -1. 0 slots of
// width 2 give 0.
int zfs_groups(int slots, int width) {
  if (width <= 0 || slots % width != 0) return -1;
  return slots / width;
}

// A name that is not in the table and a known name short of its minimum both give nullptr; for
// example, "raid10" with 3 devices does.
const char *btrfs_profile_options(const char *profile, int devices) {
  for (const auto &p : btrfs_profiles)
    if (strcmp(p.profile, profile) == 0) return devices >= p.minimum ? p.options : nullptr;
  return nullptr;
}

std::string mkfs_xfs_command(const char *device) {
  return "mkfs.xfs -m crc=1,finobt=1 -f " + dev_arg(device);
}

std::string mkreiserfs_command(const char *device) { return "mkreiserfs -q " + dev_arg(device); }

std::string mkfs_btrfs_command(const char *options, const std::vector<std::string> &devices) {
  std::string line = std::string("/sbin/mkfs.btrfs -f ") + options + " ";
  // appended in two steps: GCC 12 at -O3 misreads " " + std::string&& as an overlapping
  // copy (its bug 105651) and warns
  for (const std::string &d : devices) {
    // Each device gets its own leading blank, so two blanks separate the options from the first
    // device.
    line += ' ';
    line += dev_arg(d);
  }
  return line;
}

std::string zpool_create_command(const char *pool, const std::string &vdevs) {
  std::string q = shell_quote(pool);
  // The quoted pool name appears twice inside single quotes: as the mount point under /mnt and as
  // the pool name. vdevs is appended unquoted; its words come from valid_profile's list and its
  // device names from dev_arg.
  return "/usr/sbin/zpool create -f -o ashift=12 -O dnodesize=auto -O acltype=posixacl "
         "-O xattr=sa -O utf8only=on -m /mnt/'" +
         q + "' '" + q + "' " + vdevs;
}

void append_vdevs(std::string &text, const char *kind, const std::vector<std::string> &devices,
                  const char *profile, int width) {
  // zpool's keywords here are singular. "special", "dedup", "cache" and the main pool's "" pass
  // unchanged; "" leaves a leading blank.
  if (strcmp(kind, "logs") == 0)
    kind = "log";
  else if (strcmp(kind, "spares") == 0)
    kind = "spare";
  text += kind;
  text += ' ';
  for (size_t i = 0; i < devices.size(); i++) {
    // With width 2, profile "mirror" and devices a, b, c, d (each as dev_arg writes it), the text
    // after the kind is "mirror a b mirror c d ". A width of 0 or less writes no profile words.
    if (width > 0 && i % width == 0) {
      text += profile;
      text += ' ';
    }
    text += dev_arg(devices[i]) + ' ';
  }
}

// The profile is checked before any disk is readied. If a disk cannot be readied the loop stops,
// but the devices readied before it are still appended and -1 is returned.
int build_vdev_list(std::string &text, const char *kind, int first, int count, const char *profile,
                    int width, int encrypted) {
  if (!valid_profile("zfs", profile)) {
    INFO("%s: invalid profile: %s", var_text("diskIdent.%i", first).c_str(),
         printable(profile).c_str());
    return -1;
  }
  std::vector<std::string> devices;
  int rc = 0;
  for (int i = 0; i < count; i++) {
    std::string name = initialize_disk(first + i, encrypted);
    if (name.empty()) {
      rc = -1;
      break;
    }
    devices.push_back(danger(name.c_str()));
  }
  append_vdevs(text, kind, devices, profile, width);
  return rc;
}

const char *get_diskAutotrim(int slot) {
  // A slot that is not a pool slot is always "off". In a pool, an unset or empty value defaults to
  // "on", and anything but "on" is "off".
  if (!is_pool_slot(slot)) return "off";
  const char *v = get_var("diskAutotrim.%i", slot);
  return !v || !*v || strcmp(v, "on") == 0 ? "on" : "off";
}

const char *get_diskCompression(int slot) {
  // Unset or empty defaults to "off"; any other value, "yes" for example, reads as "on".
  const char *v = get_var("diskCompression.%i", slot);
  return v && *v && strcmp(v, "off") != 0 ? "on" : "off";
}

// An "auto" type is settled and stored first: an array slot takes defaultFsType, any other slot
// btrfs. The type is then read back, so encrypted matches the stored value. xfs and reiserfs need
// exactly one slot, else -1; btrfs and zfs check their own shape.
int mkfs_disk(int slot) {
  std::string type;
  int encrypted = 0;
  disk_fs_type(slot, &type, &encrypted);
  if (type == "auto") {
    const char *choice = is_array_slot(slot) ? NEED_VAR("defaultFsType") : "btrfs";
    put_var("diskFsType.%i=%s", slot, choice);
    disk_fs_type(slot, &type, &encrypted);
  }
  INFO("creating volume: %s (%s%s)", NEED_VAR("diskIdent.%i", slot), type.c_str(),
       encrypted ? " - encrypted" : "");
  bool single = parse_number<int>(NEED_VAR("diskSlots.%i", slot)).value_or(0) == 1;
  const fs_type *fs = fs_type_of(type);
  // A name with no row, such as an unknown defaultFsType, gives -1 after the log line.
  if (!fs) return -1;
  switch (fs->id) {
    case fs_id::xfs:
    case fs_id::reiserfs: return single ? mkfs_single(slot, *fs, encrypted) : -1;
    case fs_id::btrfs: return mkfs_btrfs(slot, encrypted);
    case fs_id::zfs: return mkfs_zfs(slot, encrypted);
  }
  return -1;
}
