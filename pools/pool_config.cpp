// Pool configuration. See pool_config.h.
#include "pools/pool_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/partition.h"
#include "pools/fs_types.h"
#include "state/config.h"
#include "state/guard.h"
#include "state/var.h"
#include "util/log.h"
#include "util/number.h"
#include "util/stream.h"
#include "util/text.h"

// Every pool file path is this directory, the name and ".cfg". fopen_pool_write creates the
// directory when it is missing.
std::string pools_dir = "/boot/config/pools";

namespace {

// The only suffixes after "~" that make a subpool name. delete_pool and rename_pool go through all
// five for a main pool.
constexpr const char *subpool_kinds[] = {"special", "logs", "dedup", "cache", "spares"};

// A main pool's keys and defaults, in the order they are written. Keys from first_device_key on
// are written once per member, the others once. create_pool writes these defaults, and
// get_pool_config fills unset variables with them.
constexpr config_default pool_table[] = {
    {"diskFsType", "auto"},        {"diskUUID", ""},
    {"diskAutotrim", ""},          {"diskCompression", ""},
    {"diskWarning", ""},           {"diskCritical", ""},
    {"diskShareEnabled", "yes"},   {"diskShareFloor", "0"},
    {"diskComment", ""},           {"diskExport", "-"},
    {"diskFruit", "no"},           {"diskSecurity", "public"},
    {"diskReadList", ""},          {"diskWriteList", ""},
    {"diskVolsizelimit", ""},      {"diskCaseSensitive", "auto"},
    {"diskExportNFS", "-"},        {"diskExportNFSFsid", "0"},
    {"diskSecurityNFS", "public"}, {"diskHostListNFS", ""},
    {"diskFsProfile", ""},         {"diskFsWidth", ""},
    {"diskFsGroups", ""},          {"diskSpindownDelay", "-1"},
    {"diskSpinupGroup", ""},       {"diskId", ""},
    {"diskIdSlot", "-"},           {"diskSize", "0"},
};

// A subpool's file carries only these keys; the pool-wide settings stay with its main pool.
constexpr config_default subpool_table[] = {
    {"diskFsProfile", ""},   {"diskFsWidth", ""}, {"diskFsGroups", ""}, {"diskSpindownDelay", "-1"},
    {"diskSpinupGroup", ""}, {"diskId", ""},      {"diskIdSlot", "-"},  {"diskSize", "0"},
};

// Limit on the part of a pool name before any "~", checked by valid_pool_name.
constexpr size_t max_pool_name = 39;

std::string pool_path(const char *name, const char *suffix = ".cfg") {
  return pools_dir + "/" + name + suffix;
}

// ("tank", "cache") gives "tank~cache", whose file is tank~cache.cfg.
std::string subpool_name(const char *pool, const char *kind) {
  return std::string(pool) + "~" + kind;
}

bool is_device_key(const char *key) { return strcmp(key, first_device_key) == 0; }

// Every key from here on is per device.
size_t first_device_index(config_table table) {
  size_t i = 0;
  while (i < table.size() && !is_device_key(table[i].key)) i++;
  return i;
}

const config_default *find_key(config_table table, std::string_view key) {
  for (const auto &d : table)
    if (key == d.key) return &d;
  return nullptr;
}

// The device index of a key's ".<index>" part: a plain decimal, no sign, no leading zero.
// -1 for anything else; max_pool_devices or more is returned as it is, capped.
int parse_index(const char *text) {
  size_t digits = strspn(text, "0123456789");
  if (digits == 0 || text[digits] || (text[0] == '0' && digits > 1)) return -1;
  if (digits > 4) return max_pool_devices;
  return parse_number<int>(std::string_view(text, digits)).value_or(-1);
}

}  // namespace

// Index 0 is written with no suffix, any other as key.index. Each value goes in double quotes
// after settings_text, and each line ends in CR LF.
void write_pool_key(FILE *f, const char *key, int index, const char *value) {
  std::string spare;
  const char *text = settings_text(value, spare);
  if (index == 0)
    fprintf(f, "%s=\"%s\"\r\n", key, text);
  else
    fprintf(f, "%s.%i=\"%s\"\r\n", key, index, text);
}

const config_table pool_keys{pool_table};
const config_table subpool_keys{subpool_table};

// A name ending in a known "~kind" gets the subpool keys; any other name gets the pool keys.
config_table pool_key_table(const char *name) {
  return subpool_kind(name) ? subpool_keys : pool_keys;
}

// Looks only after the last "~". It returns the entry of subpool_kinds, not a pointer into name.
// "tank~cache" and "a~b~cache" both give "cache"; "tank~foo" gives nullptr.
const char *subpool_kind(const char *name) {
  if (!name) return nullptr;
  const char *tilde = strrchr(name, '~');
  if (!tilde) return nullptr;
  for (const char *kind : subpool_kinds)
    if (strcmp(tilde + 1, kind) == 0) return kind;
  return nullptr;
}

// Slots outside 1..slot_count-1, or without a diskIdent, give nullptr. For pool "tank",
// "tank~logs" gives "logs" and "tankx~logs" gives nullptr.
const char *next_subpool_kind(int slot, const char *pool) {
  if (slot <= 0 || slot >= slot_count) return nullptr;
  const char *ident = get_var("diskIdent.%i", slot);
  if (!ident) return nullptr;
  size_t len = strlen(pool);
  if (strncmp(ident, pool, len) != 0 || ident[len] != '~') return nullptr;
  // The kind must be all that follows: "pool~a~cache" is no subpool of "pool".
  const char *kind = subpool_kind(ident);
  return kind && strcmp(ident + len + 1, kind) == 0 ? kind : nullptr;
}

// Probes every slot of the pool, subpools included, in slot order. The first type blkid reports
// for a mapped name is returned, and luks is set by whether that name contains "mapper/". failed
// is false whenever a type is found; otherwise it tells whether any probe failed.
std::string disk_blkid_fsType(int slot, std::string *uuid, int *luks, bool *failed) {
  const char *ident = get_var("diskIdent.%i", slot);
  int slots = total_pool_slots(slot, ident ? ident : "");
  bool any_failed = false;
  for (int i = slot; i < slot + slots; i++) {
    const char *mapped = get_var("diskNameMapped.%i", i);
    if (!mapped || !*mapped) continue;
    std::string name = mapped;
    bool this_failed = false;
    std::string type = blkid_fsType(name.c_str(), uuid, &this_failed);
    any_failed = any_failed || this_failed;
    if (type.empty()) continue;
    if (luks) *luks = name.find("mapper/") != std::string::npos;
    if (failed) *failed = false;
    return type;
  }
  if (failed) *failed = any_failed;
  return "";
}

// A subpool counts only its own slots. A main pool adds each following "<name>~kind" section's
// diskSlots: 4 slots at slot 5 plus "tank~cache" with 2 at slot 9 give 6.
int total_pool_slots(int slot, const char *name) {
  int total = get_var_int("diskSlots.%i", slot);
  if (subpool_kind(name)) return total;
  while (next_subpool_kind(slot + total, name)) {
    int more = get_var_int("diskSlots.%i", slot + total);
    // A subpool slot without members would otherwise be counted forever.
    if (more <= 0) break;
    total += more;
  }
  return total;
}

// The rules: a letter a–z first, then only a–z, 0–9, "-", "." and "_" up to any "~", at most 39 of
// them, the last not a digit. "cache" and "tank~cache" pass; "cache2", "2cache", "Cache" and
// "tank~foo" fail. The leading letter keeps len at least 1 for the last check.
bool valid_pool_name(const char *name) {
  if (!name || is_reserved_name(name)) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  size_t len = 0;
  for (; name[len] && name[len] != '~'; len++) {
    char c = name[len];
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!plain) return false;
  }
  // A "~" only where a subpool kind follows it, and nothing else: the name becomes a file
  // name, so what follows the "~" can never be a path of its own.
  if (name[len] == '~') {
    const char *kind = subpool_kind(name);
    if (!kind || strcmp(name + len + 1, kind) != 0) return false;
  }
  if (len > max_pool_name) return false;
  return !(name[len - 1] >= '0' && name[len - 1] <= '9');
}

// One to 64 hex digits and "-" with nothing after, the first character a hex digit. "ab-12"
// passes; "-ab", "" and "ab 12" fail.
bool valid_uuid(const char *text) {
  // Never "-" first: a tool would read it as an option.
  if (!text || !isxdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t len = strspn(text, "0123456789abcdefABCDEF-");
  return len > 0 && len <= 64 && text[len] == '\0';
}

// One to 20 decimal digits and nothing else, enough digits for any unsigned 64-bit number; the
// value itself is not range-checked.
bool valid_guid(const char *text) {
  if (!text) return false;
  size_t len = strspn(text, "0123456789");
  return len > 0 && len <= 20 && text[len] == '\0';
}

// An empty id always passes. A type whose row uses fs_volume_id::guid is checked as a guid; every
// other type, unknown ones included, is checked as a UUID.
bool valid_fs_id(const char *type, const char *id) {
  if (!*id) return true;
  const fs_type *fs = fs_type_of(type);
  return fs && fs->volume_id == fs_volume_id::guid ? valid_guid(id) : valid_uuid(id);
}

// Steps from base slot to base slot by each slot's diskSlots (at least 1), so member slots are
// never compared. -1 when no slot in the pool range carries the name.
int find_pool_slot(const char *name) {
  for (int slot = pool_first; slot < pool_first + pool_count;) {
    const char *ident = get_var("diskIdent.%i", slot);
    if (ident && strcmp(ident, name) == 0) return slot;
    slot += std::max(1, get_var_int("diskSlots.%i", slot));
  }
  return -1;
}

// "e" opens the file close-on-exec. The result is nullptr, with errno from fopen, when the file is
// absent.
unique_file fopen_pool_read(const char *name) {
  return unique_file(fopen(pool_path(name).c_str(), "re"));
}

// out.open reports a negative errno, which becomes errno and -1 so callers can log with %m. Only
// ENOENT gets the single retry after mkdir, and a failed mkdir leaves that ENOENT.
int fopen_pool_write(atomic_file &out, const char *name) {
  std::string path = pool_path(name);
  int rc = out.open(path.c_str());
  // The first pool of a new boot volume makes its directory.
  if (rc == -ENOENT && mkdir(pools_dir.c_str(), 0755) == 0) rc = out.open(path.c_str());
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return 0;
}

int fclose_pool_write(atomic_file &out, const char *name) {
  (void)name;  // the writer knows its path
  if (int rc = out.commit("fclose_pool_write"); rc < 0) {
    errno = -rc;
    return -1;
  }
  return 0;
}

// cache and spares always get no profile and width 1. Other kinds get a two-way mirror for an even
// count, otherwise a three-way mirror for a multiple of 3, otherwise none. So 4 or 6 give
// mirror/2, 9 gives mirror/3, 5 gives ""/1, and 0 counts as even.
void put_subpool_profile(FILE *f, const char *kind, int count) {
  const char *profile = "";
  int width = 1;
  bool single = strcmp(kind, "cache") == 0 || strcmp(kind, "spares") == 0;
  if (!single && count % 2 == 0) {
    profile = "mirror";
    width = 2;
  } else if (!single && count % 3 == 0) {
    profile = "mirror";
    width = 3;
  }
  fprintf(f, "diskFsProfile=\"%s\"\r\n", profile);
  fprintf(f, "diskFsWidth=\"%d\"\r\n", width);
}

// Writes a fresh file of defaults: pool-wide keys once, and device keys for indices 0..count-1.
// For a subpool, diskFsProfile and diskFsWidth are replaced by put_subpool_profile's pair. devices
// stays true after the first device key, so every key after it is repeated per member.
int create_pool(const char *name, int count) {
  INFO("create_pool: %s %d", name, count);
  if (!valid_pool_name(name)) {
    INFO("create_pool: %s: invalid pool name", printable(name).c_str());
    return -1;
  }
  const char *kind = subpool_kind(name);
  atomic_file out;
  if (fopen_pool_write(out, name) < 0) {
    ERR("fopen_pool_write: %s %m", name);
    return -1;
  }
  FILE *f = out.file();
  bool devices = false;
  for (const auto &d : pool_key_table(name)) {
    if (is_device_key(d.key)) devices = true;
    if (kind && strcmp(d.key, "diskFsProfile") == 0) {
      put_subpool_profile(f, kind, count);
      continue;
    }
    if (kind && strcmp(d.key, "diskFsWidth") == 0) continue;
    write_pool_key(f, d.key, 0, d.value);
    if (devices)
      for (int i = 1; i < count; i++) write_pool_key(f, d.key, i, d.value);
  }
  if (fclose_pool_write(out, name) < 0) {
    ERR("fclose_pool_write: %s %m", name);
    return -1;
  }
  return 0;
}

// An invalid name is only logged and still returns 0 with nothing removed. unlink results are
// ignored, so absent files are no error. A main pool also takes its five possible subpool files.
int delete_pool(const char *name) {
  INFO("delete_pool: %s", name);
  if (!valid_pool_name(name)) {
    INFO("delete_pool: %s: invalid pool name", printable(name).c_str());
    return 0;
  }
  unlink(pool_path(name).c_str());
  if (!subpool_kind(name))
    for (const char *kind : subpool_kinds)
      unlink(pool_path(subpool_name(name, kind).c_str()).c_str());
  return 0;
}

// Only a main pool is renamed, with its subpools. The main file's rename result is returned as it
// is, while the subpool renames go unchecked, so absent subpool files are passed over.
int rename_pool(const char *old_name, const char *new_name) {
  INFO("rename_pool: %s %s", old_name, new_name);
  if (subpool_kind(new_name)) {
    INFO("cannot diretly rename subpool");
    return -1;
  }
  if (!valid_pool_name(old_name) || !valid_pool_name(new_name) || subpool_kind(old_name)) {
    INFO("rename_pool: invalid pool name");
    return -1;
  }
  std::string to = pool_path(new_name);
  // Never over another pool's file: that pool would be lost.
  if (access(to.c_str(), F_OK) == 0) {
    INFO("rename_pool: %s: exists", new_name);
    return -1;
  }
  if (int rc = rename(pool_path(old_name).c_str(), to.c_str()); rc != 0) return rc;
  for (const char *kind : subpool_kinds)
    rename(pool_path(subpool_name(old_name, kind).c_str()).c_str(),
           pool_path(subpool_name(new_name, kind).c_str()).c_str());
  return 0;
}

// An array slot only saves the disk settings and returns 1. A pool base slot rewrites its file
// from the current variables and returns the number of members written, or -1 on failure. count 0
// keeps the present slot count; a larger count adds members with defaults.
int update_pool_cfg(int slot, int count) {
  const char *ident = get_var("diskIdent.%i", slot);
  if (!ident) {
    ERR("slot %d: no volume", slot);
    return -1;
  }
  std::string name = ident;
  INFO("update_pool_cfg: %i %s %d", slot, name.c_str(), count);
  if (is_array_slot(slot)) {
    put_disk_settings();
    return 1;
  }
  // Only a pool's base slot has a file: a member ("cache2"), the boot device or a slot
  // past the pools is refused rather than written under its name.
  const char *slots_text = get_var("diskSlots.%i", slot);
  if (!valid_pool_name(name.c_str()) || !slots_text) {
    ERR("%s: not a pool", printable(name.c_str()).c_str());
    return -1;
  }
  int slots = parse_number<int>(slots_text).value_or(0);
  const char *kind = subpool_kind(name.c_str());
  // A subpool whose diskFsGroups reads 0 gets a profile chosen anew from count, and only when
  // count is given.
  bool new_profile = kind && count != 0 && get_var_int("diskFsGroups.%i", slot) == 0;

  atomic_file out;
  if (fopen_pool_write(out, name.c_str()) < 0) {
    ERR("fopen_pool_write: %s %m", name.c_str());
    return -1;
  }
  FILE *f = out.file();
  config_table table = pool_key_table(name.c_str());
  size_t first_device = first_device_index(table);
  for (size_t k = 0; k < first_device; k++) {
    const auto &d = table[k];
    if (new_profile && strcmp(d.key, "diskFsProfile") == 0) {
      put_subpool_profile(f, kind, count);
      continue;
    }
    if (new_profile && strcmp(d.key, "diskFsWidth") == 0) continue;
    const char *v = get_var("%s.%i", d.key, slot);
    write_pool_key(f, d.key, 0, v ? v : d.value);
  }
  int m = count ? count : slots;
  int written = 0;
  // Example: slots 3, count 0, and diskId "remove" on slot+1. slot and slot+2 are written as
  // indices 0 and 1, and 2 is returned, so a removed member leaves no gap.
  for (int j = 0; j < m; j++) {
    const char *id = j < slots ? get_var("diskId.%i", slot + j) : nullptr;
    if (id && strcmp(id, "remove") == 0) continue;
    for (size_t k = first_device; k < table.size(); k++) {
      const auto &d = table[k];
      // Members past the current slots (j >= slots) take the table defaults.
      const char *v = j < slots ? get_var("%s.%i", d.key, slot + j) : nullptr;
      write_pool_key(f, d.key, written, v ? v : d.value);
    }
    written++;
  }
  if (fclose_pool_write(out, name.c_str()) < 0) {
    ERR("fclose_pool_write: %s %m", name.c_str());
    return -1;
  }
  return written;
}

// Collapses update_pool_cfg's results to 0 or -1; the 1 of an array slot also gives 0.
int put_pool_slots(int slot, int count) {
  if (update_pool_cfg(slot, count) == -1) {
    ERR("update_pool_cfg");
    return -1;
  }
  return 0;
}

int put_pool_settings(int slot) {
  if (update_pool_cfg(slot, 0) == -1) {
    ERR("update_pool_cfg");
    return -1;
  }
  return 0;
}

// Saves every base slot from first up to first+slots-1 (a main pool and its subpools as mkfs_zfs
// walks them), stopping at the first failure.
int put_pool_settings_mult(int first, int slots) {
  for (int slot = first; slot < first + slots;) {
    // A pool whose slot count reads as 0 would hold the walk on one slot forever.
    int step = std::max(1, get_var_int("diskSlots.%i", slot));
    if (update_pool_cfg(slot, 0) == -1) {
      ERR("update_pool_cfg");
      return -1;
    }
    slot += step;
  }
  return 0;
}

// Returns 0 and sets nothing when the file cannot be opened. Otherwise it returns the member
// count, which it also stores in diskSlots.
int get_pool_config(const char *name, int slot) {
  unique_file f = fopen_pool_read(name);
  if (!f) {
    DBG("fopen_pool_read: %s %m", name);
    return 0;
  }
  config_table table = pool_key_table(name);
  int max = 0;
  for_each_setting(f.get(), [&](const char *name_text, const char *value) {
    // The pool file has a rule of its own: only the keys of its table, with an index only
    // on a device key. The daemon derives diskId and diskSize everywhere else, which is
    // why the filter of posts and settings files does not apply here.
    std::string_view key = name_text;
    int index = 0;
    // The index follows the last dot: "diskId.2" gives key diskId and index 2. A key without a dot
    // is index 0.
    size_t dot = key.rfind('.');
    if (dot != std::string_view::npos) {
      index = parse_index(name_text + dot + 1);
      key = key.substr(0, dot);
    }
    const config_default *d = find_key(table, key);
    // Keys not in the table are dropped with no log line.
    if (!d) return;
    bool device_key = static_cast<size_t>(d - table.data()) >= first_device_index(table);
    if (index < 0 || (dot != std::string_view::npos && !device_key)) {
      INFO("%s: %s: invalid key, line skipped", name, printable(name_text).c_str());
      return;
    }
    // An index at or past the device limit is dropped silently and does not raise max.
    if (index >= max_pool_devices) return;
    put_var("%s.%i=%s", d->key, slot + index, value);
    if (index > max) max = index;
  });

  // Each variable still unset gets its default: pool keys at slot only, device keys at
  // slot..slot+max. A file whose highest index is diskId.2 gives 3 members; with no device key, n
  // stays 1.
  int n = 1;
  bool devices = false;
  for (const auto &d : table) {
    if (is_device_key(d.key)) {
      devices = true;
      n = max + 1;
    }
    for (int i = 0; i < (devices ? n : 1); i++)
      if (!get_var("%s.%i", d.key, slot + i)) put_var("%s.%i=%s", d.key, slot + i, d.value);
  }
  put_var("diskSlots.%i=%i", slot, n);
  return n;
}
