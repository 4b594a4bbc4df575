// ZFS pools. See zfs.h.
//
// Every value on a command line is quoted: pool names are the user's, device paths come
// from zpool's own output.
#include "pools/zfs.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "devices/inventory.h"
#include "devices/partition.h"
#include "pools/format.h"
#include "pools/pool_config.h"
#include "pools/pool_state.h"
#include "pools/shell_words.h"
#include "pools/slot_device.h"
#include "state/guard.h"
#include "state/var.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

constexpr const char *subpool_kinds[] = {"special", "logs", "dedup", "cache", "spares"};

// The whole line goes in as the argument of "%s", so a % inside a quoted name or path is never
// read as a format directive.
int run_logged(const std::string &line) { return shcmd("%s", line.c_str()); }

// The name is shell-quoted and placed inside single quotes; -P prints full device paths, which is
// why member lines start with '/', and 2>&1 puts zpool's error text into the same stream.
stream *open_status(const char *pool, bool logged) {
  const char *q = shell_quote(pool);
  return stream_open_bounded(logged, "exec /usr/sbin/zpool status -P '%s' 2>&1", q);
}

// Gives "" when the stream cannot be opened or yields no line, so callers read "" as no value or
// no match.
std::string read_first_line(const std::string &command) {
  unique_stream s(stream_open_bounded(false, "%s", command.c_str()));
  return s && stream_getline(s.get()) >= 0 ? s.get()->line : "";
}

// A device path of the listing as a slot's diskNameMapped: without "/dev/".
std::string mapped_name(const std::string &path) {
  // "/dev/sdb1" becomes "sdb1" and "/dev/mapper/luks-1" becomes "mapper/luks-1"; a path outside
  // /dev is kept whole.
  return path.starts_with("/dev/") ? path.substr(5) : path;
}

ssize_t next_line(stream *s, bool logged) {
  return logged ? stream_getline_log(s) : stream_getline(s);
}

// Reads up to and including the table's "\tNAME" header. false when there is none.
bool skip_to_table(stream *s, bool logged) {
  // The header line itself is consumed, so the next read returns the pool's own line at level 0;
  // the "state:" and "scan:" lines above the table are passed over.
  while (next_line(s, logged) >= 0)
    if (strncmp(s->line, "\tNAME", 5) == 0) return true;
  return false;
}

// The slot of first .. first + count - 1 whose device is `mapped`, or -1.
int slot_of_device(int first, int count, const std::string &mapped) {
  // Compares with each slot's stored diskNameMapped in turn, so a device matching two slots gives
  // the lower one.
  for (int s = first; s < first + count; s++)
    if (var_text("diskNameMapped.%i", s) == mapped) return s;
  return -1;
}

// An empty profile means an ungrouped section: one slot is shown as "single", more as "stripe".
const char *profile_shown(const std::string &profile, int slots) {
  if (!profile.empty()) return profile.c_str();
  return slots == 1 ? "single" : "stripe";
}

// The profile of a group's name: the text before its first "-" (mirror-0, raidz1-0).
std::string group_profile(const std::string &group) { return group.substr(0, group.find('-')); }

// Prepares `count` slots from `first` and appends their vdev text. 0, or -1 when a device
// cannot be prepared or is one the pool lists already (it is never wiped).
int vdev_list(std::string &text, const char *pool, const char *kind, int first, int count,
              const char *profile, int width, int encrypted, const std::set<std::string> &listed) {
  // The profile stands on zpool's command line as it is: only a zfs profile gets there.
  if (!valid_profile("zfs", profile)) {
    INFO("%s: invalid profile: %s", pool, printable(profile).c_str());
    return -1;
  }
  // Every slot is checked before any is prepared, so a refusal leaves all of them untouched.
  for (int s = first; s < first + count; s++)
    if (listed.count(var_text("diskNameMapped.%i", s))) {
      INFO("%s: %s: in use by the pool", var_text("diskIdent.%i", s).c_str(),
           var_text("diskNameMapped.%i", s).c_str());
      return -1;
    }
  std::vector<std::string> devices;
  // Preparing stops at the first failure and returns -1 before anything is appended to `text`;
  // slots prepared before it stay prepared.
  for (int s = first; s < first + count; s++) {
    std::string name = zfs_tools.prepare(s, encrypted);
    if (name.empty()) return -1;
    devices.push_back(danger(name.c_str()));
  }
  // Only reached when every device was prepared, so `text` gets the whole section or nothing.
  append_vdevs(text, kind, devices, profile, width);
  return 0;
}

// The shape of one section as zpool lists it.
struct section_shape {
  // The first group's name without its "-n" suffix; it stays empty for an ungrouped section.
  std::string profile;
  // Set by the section's first group or device line, so that line alone decides whether the
  // section is grouped.
  bool have_profile = false;
  // devices counts every member line, groups counts groups or ungrouped devices, and width counts
  // the members of the latest group.
  int devices = 0, groups = 0, width = 0;
  std::vector<std::string> ids;  // the members' device ids, "" for one not present
};

// Adds one table line of a section to its shape. false when a present device is unknown.
bool add_to_shape(section_shape &shape, int level, const std::string &name,
                  const std::string &state) {
  // Example: mirror-0 and mirror-1 with two devices each give profile "mirror", groups 2, width 2,
  // devices 4.
  if (level == 1) {
    if (!shape.have_profile) {
      shape.profile = group_profile(name);
      shape.have_profile = true;
    }
    shape.groups++;
    shape.width = 0;
  } else if (level == 2) {
    if (!shape.have_profile) {
      shape.have_profile = true;
      shape.width = 1;
    }
    std::string id;
    // An absent member still takes a position with id "", so later ids keep their offsets from the
    // section's first slot; only a present but unknown device stops the line.
    if (zfs_state_present(state)) {
      const device *d = device_by_partition(name.c_str());
      if (!d) {
        ERR("device not found: %s", name.c_str());
        return false;
      }
      id = d->id;
    }
    shape.ids.push_back(id);
    shape.devices++;
    if (shape.profile.empty())
      shape.groups++;
    else
      shape.width++;
  }
  return true;
}

// Writes a section zpool keeps as the subpool file "<pool>~<kind>", unless there is one.
void keep_subpool_file(const char *pool, const std::string &kind, const section_shape &shape) {
  // An empty shape writes no file at all.
  if (shape.devices == 0) return;
  std::string name = std::string(pool) + "~" + kind;
  // A file that already exists under this name is kept as it stands.
  if (unique_file existing = fopen_pool_read(name.c_str())) return;
  INFO("%s: kept as configured", name.c_str());
  atomic_file out;
  if (fopen_pool_write(out, name.c_str()) < 0) {
    ERR("fopen_pool_write: %s %m", name.c_str());
    return;
  }
  FILE *f = out.file();
  // At least 1, so an ungrouped section is stored with width 1.
  std::string width = std::to_string(shape.devices ? std::max(shape.width, 1) : 0);
  std::string groups = std::to_string(shape.groups);
  size_t first_member = 0;
  // Keys before first_device_key describe the subpool and are written once with index 0; keys from
  // it on are per member and are written once for each member. Without that key in subpool_keys,
  // no member keys are written.
  while (first_member < subpool_keys.size() &&
         strcmp(subpool_keys[first_member].key, first_device_key) != 0)
    first_member++;
  for (size_t k = 0; k < first_member; k++) {
    const char *key = subpool_keys[k].key;
    // Only profile, width and groups come from the shape; every other subpool key takes its
    // default from subpool_keys.
    const char *value = strcmp(key, "diskFsProfile") == 0  ? shape.profile.c_str()
                        : strcmp(key, "diskFsWidth") == 0  ? width.c_str()
                        : strcmp(key, "diskFsGroups") == 0 ? groups.c_str()
                                                           : subpool_keys[k].value;
    write_pool_key(f, key, 0, value);
  }
  // Member by member, as the pool file writer lays them out.
  for (int m = 0; m < shape.devices; m++)
    for (size_t k = first_member; k < subpool_keys.size(); k++) {
      const char *key = subpool_keys[k].key;
      write_pool_key(
          f, key, m,
          strcmp(key, first_device_key) == 0 ? shape.ids[m].c_str() : subpool_keys[k].value);
    }
  // A failure is only logged; the caller goes on either way.
  if (fclose_pool_write(out, name.c_str()) < 0) ERR("fclose_pool_write: %s %m", name.c_str());
}

void log_shape(const char *pool, const char *kind, const std::string &profile, int slots, int width,
               int groups) {
  // The root section has kind "" and is logged as "root".
  INFO("%s subpool: %s profile: %s width: %d groups: %d", pool, *kind ? kind : "root",
       profile_shown(profile, slots), width, groups);
}

// The level of the next line, -1 at the end.
int read_level(stream *s, std::string *name, std::string *state) {
  // parse_zpool_line also gives -1 for any line without a leading tab, such as the blank line or
  // "errors:" after the table, so readers stop there too.
  return stream_getline(s) >= 0 ? parse_zpool_line(s->line, name, state) : -1;
}

// A null kind counts as not spares.
bool is_spares(const char *kind) { return kind && strcmp(kind, "spares") == 0; }

// The devices the pool's listing names, as slots' diskNameMapped, and its section names.
void list_pool(const char *pool, std::set<std::string> *devices, std::set<std::string> *sections) {
  // A separate pass over the whole listing, so each section's reconciliation knows the devices of
  // every section, not just those already read.
  unique_stream s(zfs_tools.status(pool, false));
  if (!s || !skip_to_table(s.get(), false)) return;
  std::string name, state;
  int level;
  while ((level = read_level(s.get(), &name, &state)) >= 0) {
    // Level 0 holds the pool's own name as well as its section names.
    if (level == 0) sections->insert(name);
    // Devices under nested groups (level 3) are collected too, so none of them is ever prepared as
    // a new member.
    if (level >= 2 && name[0] == '/') devices->insert(mapped_name(name));
  }
}

int create_subpool(int slot, const char *name, int encrypted, const char *kind,
                   const std::set<std::string> &listed) {
  // A spare stands idle outside the pool's redundancy and is refused at every mount: it is
  // never made.
  if (is_spares(kind)) {
    // Nothing is added and 0 is returned, so the caller goes on with the other subpools.
    INFO("%s: zfs spares not supported", name);
    return 0;
  }
  int slots = get_var_int("diskSlots.%i", slot);
  int width = get_var_int("diskFsWidth.%i", slot);
  std::string profile = var_text("diskFsProfile.%i", slot);
  // Example: 6 slots of width 2 give 3 groups; 5 slots give 2 by integer division; width 0 gives
  // none and nothing is added.
  int groups = width > 0 ? slots / width : 0;
  if (groups > 0) {
    std::string list;
    // The shape is stored only once zpool has it: a failed add is tried again at the next
    // start instead of leaving the slots and the pool apart.
    if (vdev_list(list, name, kind, slot, slots, profile.c_str(), width, encrypted, listed) == 0 &&
        zfs_tools.run("/usr/sbin/zpool add -f " + quoted(name) + " " + list) == 0) {
      put_var("diskFsGroups.%i=%d", slot, groups);
      put_pool_settings(slot);
    }
  }
  // Logged whether or not the add ran or succeeded.
  INFO("%s subpool: %s profile: %s width: %d groups: %d", name, kind,
       profile.empty() ? "stripe" : profile.c_str(), width, groups);
  return 0;
}

// A missing member at `slot`: a new device in its slot replaces it (a cache device is
// removed and the new one added: cache devices cannot be replaced).
void replace_member(int slot, const char *name, int encrypted, const char *kind,
                    const std::string &old, const std::set<std::string> &listed) {
  // Only a slot holding a new disk in place of a disabled one is acted on.
  if (var_text("rdevStatus.%i", slot) != "DISK_DSBL_NEW") return;
  // A device the pool already lists is never prepared, which would wipe a member.
  if (listed.count(var_text("diskNameMapped.%i", slot))) {
    INFO("%s: %s: in use by the pool", var_text("diskIdent.%i", slot).c_str(),
         var_text("diskNameMapped.%i", slot).c_str());
    return;
  }
  // prepare gives "" on failure, and then nothing is run.
  std::string dev = zfs_tools.prepare(slot, encrypted);
  if (dev.empty()) return;
  std::string pool = quoted(name);
  int rc;
  // When the old cache device cannot be removed, the new one is not added.
  if (strcmp(kind, "cache") == 0) {
    rc = zfs_tools.run("/usr/sbin/zpool remove " + pool + " " + quoted(old));
    if (rc == 0) rc = zfs_tools.run("/usr/sbin/zpool add -f " + pool + " cache " + dev_arg(dev));
  } else {
    // ashift=12 gives the new device 4096-byte blocks.
    rc = zfs_tools.run("/usr/sbin/zpool replace -f -o ashift=12 " + pool + " " + quoted(old) + " " +
                       dev_arg(dev));
  }
  // The new device becomes the slot's member only once zpool took it; until then the next
  // start finds it new and tries again.
  if (rc == 0) record_disk_info(slot);
}

int process_subpool(int slot, const char *name, int encrypted, stream *s, const char *kind,
                    std::set<std::string> listed) {
  std::string profile = var_text("diskFsProfile.%i", slot);
  int width = get_var_int("diskFsWidth.%i", slot);
  int groups = get_var_int("diskFsGroups.%i", slot);
  int slots = get_var_int("diskSlots.%i", slot);
  struct listed_device {
    std::string path, state;
  };
  std::vector<listed_device> section;
  std::string dev, state;
  int level;
  // Stops at the next section's line (0) or at the end of the table (-1); group and nested lines
  // are skipped and only member lines kept.
  while ((level = read_level(s, &dev, &state)) > 0) {
    if (level != 2) continue;
    section.push_back({dev, state});
    // This section's device paths join `listed`, so none of them is prepared again below.
    if (dev[0] == '/') listed.insert(mapped_name(dev));
  }
  // Every listed device takes its position, a detached one too: the slots after the listed
  // ones are new members, and a member zpool lists is never prepared as a new one.
  std::string first_online;
  // The i-th listed member belongs to slot slot + i.
  int i = 0;
  for (const listed_device &d : section) {
    int n = slot + i;
    if (d.state == "ONLINE") {
      // The first online member is what new devices are attached to when mirroring.
      if (first_online.empty()) first_online = mapped_name(d.path);
    } else if (d.state == "UNAVAIL" || d.state == "FAULTED") {
      // A faulted or missing member is detached when it lies beyond the configured slots or its
      // slot holds an id marked "-", as assign_devices_zfs writes for members read from the
      // listing; otherwise a new disk in its slot replaces it. Other states are left alone.
      if (i >= slots || (!var_text("diskId.%i", n).empty() && var_text("diskIdSlot.%i", n) == "-"))
        zfs_tools.run("/usr/sbin/zpool detach " + quoted(name) + " " + quoted(d.path));
      else
        replace_member(n, name, encrypted, kind, d.path, listed);
    }
    i++;
  }
  // A single slot keeps no profile.
  if (slots == 1) profile = "";
  if (slots > i) {
    // Example: 4 slots with 2 listed members give k = 2 new slots, slot + 2 and slot + 3.
    int k = slots - i;
    // When can_attach allows it, each new slot is attached to the first online member one at a
    // time; the root section is passed as a null kind.
    if (can_attach(*kind ? kind : nullptr, profile.c_str(), width, groups, k)) {
      for (int n = slot + i; n < slot + slots; n++) {
        std::string mapped = var_text("diskNameMapped.%i", n);
        if (listed.count(mapped)) {
          INFO("%s: %s: in use by the pool", var_text("diskIdent.%i", n).c_str(), mapped.c_str());
          continue;
        }
        if (first_online.empty()) {
          INFO("%s: no online device to attach %s to", name, mapped.c_str());
          // Without an online member nothing can be attached, so the remaining slots are left as
          // they are.
          break;
        }
        std::string dev = zfs_tools.prepare(n, encrypted);
        if (dev.empty()) continue;
        if (zfs_tools.run("/usr/sbin/zpool attach -f " + quoted(name) + " " +
                          dev_arg(first_online) + " " + dev_arg(dev)) != 0)
          continue;
        // The width is stored after each attach, so a later failure leaves the stored width
        // matching what zpool holds. Example: a single disk with one attach becomes a "mirror" of
        // width 2.
        width++;
        put_var("diskFsWidth.%i=%d", slot, width);
        profile = "mirror";
      }
    } else if (width > 0) {
      // Otherwise the new slots are added as whole groups of the stored width, and the group count
      // is stored only once zpool has accepted them.
      std::string list;
      if (vdev_list(list, name, kind, slot + i, k, profile.c_str(), width, encrypted, listed) ==
              0 &&
          zfs_tools.run("/usr/sbin/zpool add -f " + quoted(name) + " " + list) == 0) {
        groups = slots / width;
        put_var("diskFsGroups.%i=%d", slot, groups);
      }
    }
  }
  // The profile is stored even when unchanged, "" for a single slot.
  put_var("diskFsProfile.%i=%s", slot, profile.c_str());
  put_pool_settings(slot);
  log_shape(name, kind, profile, slots, width, groups);
  // The level that ended the section, for the caller's loop over sections.
  return level;
}

void mount_datasets(const char *name, const char *mountdir) {
  unique_stream s(stream_open_bounded(
      false, "exec /usr/sbin/zfs list -H -o name,mountpoint,canmount -r '%s'", shell_quote(name)));
  if (!s) return;
  std::vector<std::string> datasets;
  while (stream_getline(s.get()) >= 0) {
    std::string line = s.get()->line;
    // Output of -H is tab-separated; a line without both tabs is skipped.
    size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    std::string dataset = line.substr(0, a), point = line.substr(a + 1, b - a - 1);
    std::string canmount = line.substr(b + 1);
    // The root dataset is left to the caller, which mounts it before this runs.
    if (dataset == name) continue;
    // A dataset that is not mountable is logged only when it would have been mounted somewhere;
    // noauto, off, none, legacy and "-" pass silently.
    if (zfs_dataset_mountable(mountdir, point.c_str(), canmount.c_str()))
      datasets.push_back(dataset);
    else if (canmount == "on" && point != "none" && point != "legacy" && point != "-")
      INFO("%s: dataset %s: mount point %s is outside %s: not mounted", name, dataset.c_str(),
           point.c_str(), mountdir);
  }
  // The listing is read to its end and closed before any mount runs.
  s.close();
  for (const std::string &d : datasets)
    zfs_tools.run("/usr/sbin/zfs mount -o atime=off " + quoted(d));
}

}  // namespace

// The defaults; the unit tests put their own set in place.
zfs_tool_set zfs_tools = {run_logged, open_status, read_first_line, initialize_disk};

int parse_zpool_line(const char *line, std::string *name, std::string *state) {
  name->clear();
  state->clear();
  // A line without a leading tab is outside the table: -1, with name and state left empty.
  if (line[0] != '\t') return -1;
  const char *p = line + 1;
  size_t blanks = strspn(p, " \t");
  // One tab and then 0, 2, 4 or 6 spaces give levels 0 to 3; any other indentation is -1.
  if (blanks != 0 && blanks != 2 && blanks != 4 && blanks != 6) return -1;
  int level = static_cast<int>(blanks / 2);
  p += blanks;
  size_t n = strcspn(p, " \t");
  name->assign(p, n);
  p += n;
  p += strspn(p, " \t");
  state->assign(p, strcspn(p, " \t"));
  // A device path is never a group, whatever its name holds (mapper/luks-1, say).
  bool device = (*name)[0] == '/';
  bool dash = !device && name->find('-') != std::string::npos;
  // Example: "\t  /dev/sdc1 ONLINE" is at level 1 but has no dash, so it becomes a member (2); "\t
  // spare-0 ..." under a group becomes nested (3); an online /dev device at level 3 counts as a
  // member again.
  if (level == 1 && !dash)
    level = 2;
  else if (level == 2 && dash)
    level = 3;
  else if (level == 3 && name->starts_with("/dev/") && *state == "ONLINE")
    level = 2;
  return level;
}

bool zfs_state_present(const std::string &state) {
  // Only these three states count; DEGRADED, FAULTED, UNAVAIL and REMOVED do not.
  return state == "ONLINE" || state == "AVAIL" || state == "INUSE";
}

bool zfs_resilver_line(const char *line) {
  // Leading blanks are skipped, so "  scan: resilver in progress since ..." is true.
  line += strspn(line, " \t");
  return (strncmp(line, "scan:", 5) == 0 || strncmp(line, "scrub:", 6) == 0) &&
         strstr(line, "resilver in progress");
}

bool zpool_resilvering(const char *pool) {
  bool fault;
  // The fault flag is read and dropped.
  return zpool_health(pool, &fault);
}

bool zpool_health(const char *pool, bool *fault) {
  *fault = false;
  unique_stream s(zfs_tools.status(pool, false));
  if (!s) return false;
  bool running = false;
  while (stream_getline(s.get()) >= 0) {
    const char *line = s.get()->line;
    // Only the lines above the table are read; the device lines never set either result.
    if (strncmp(line, "\tNAME", 5) == 0) break;
    if (zfs_resilver_line(line)) running = true;
    const char *state = line + strspn(line, " \t");
    if (strncmp(state, "state:", 6) == 0) {
      state += 6;
      state += strspn(state, " \t");
      if (strcmp(state, "ONLINE") != 0) *fault = true;
    }
  }
  return running;
}

std::string zpool_import_command(const std::string &devices, const char *guid, const char *name,
                                 bool autoexpand, bool recovery) {
  // -N imports without mounting any dataset; -m allows a missing log device, left out for a
  // recovery, which is read-only.
  std::string options = recovery     ? "-f -o readonly=on -N"
                        : autoexpand ? "-f -m -N -o autoexpand=on"
                                     : "-f -m -N";
  return "/usr/sbin/zpool import " + options + " " + devices + " " + quoted(guid) + " " +
         quoted(name);
}

int zpool_import(int slot, const char *name, const char *guid, int autoexpand, bool recovery) {
  // The guid comes from a pool file or a device and stands on the command line: digits only,
  // so it can never be read as an option.
  if (!valid_guid(guid)) {
    INFO("%s: invalid guid: %s", name, printable(guid).c_str());
    return -1;
  }
  std::string devices;
  // The devices of the pool's own slots and its subpools' slots are passed one by one with -d;
  // empty slots are skipped.
  int slots = total_pool_slots(slot, name);
  for (int s = slot; s < slot + slots; s++) {
    std::string mapped = var_text("diskNameMapped.%i", s);
    if (!mapped.empty()) devices += " -d " + dev_arg(mapped);
  }
  // Any nonzero exit status becomes -1.
  return zfs_tools.run(zpool_import_command(devices, guid, name, autoexpand, recovery)) == 0 ? 0
                                                                                             : -1;
}

int zpool_export(const char *name) {
  // The exit status is returned as it is.
  return zfs_tools.run("/usr/sbin/zpool export " + quoted(name));
}

int verify_devices_zfs(int slot, const char *name, int count) {
  INFO("%s: zfs verify devices", name);
  unique_stream s(zfs_tools.status(name, true));
  int devices = 0, misplaced = 0;
  std::vector<std::string> outside;
  bool spare = false;
  if (s && skip_to_table(s.get(), true)) {
    std::string dev, state;
    bool pool_line = true;
    while (stream_getline_log(s.get()) >= 0) {
      int level = parse_zpool_line(s.get()->line, &dev, &state);
      // The pool's own line names the pool, which may well be "spareroom".
      if ((level == 0 || level == 3) && dev.starts_with("spare") && !pool_line) spare = true;
      if (level >= 0) pool_line = false;
      if (level != 2) continue;
      devices++;
      // Only a present device can be misplaced; an absent one is counted but never checked against
      // the slots.
      if (zfs_state_present(state) && slot_of_device(slot, count, mapped_name(dev)) < 0) {
        INFO("%s: import: misplaced device: %s", name, dev.c_str());
        outside.push_back(mapped_name(dev));
        misplaced++;
      }
    }
  }
  if (spare) {
    INFO("%s: zfs spares not supported", name);
    return 0;
  }
  // A data slot takes exactly one device.
  if (is_data_slot(slot) && devices > 1) {
    INFO("%s: cannot import mulitple devices", name);
    return 0;
  }
  if (misplaced) {
    INFO("%s: cannot import with misplaced devices", name);
    // Every device found outside the slots is noted before 0 is returned.
    for (const std::string &dev : outside) note_misplaced_device(slot, dev);
    return 0;
  }
  // The count includes members zpool lists as absent.
  return devices;
}

void assign_devices_zfs(int slot, const char *name, const char *guid) {
  INFO("%s: zfs assign devices", name);
  unique_stream s(zfs_tools.status(name, false));
  if (!s || !skip_to_table(s.get(), false)) return;
  // The pool's own slots only: what lies beyond them is the next pool's.
  int end = slot + total_pool_slots(slot, name);
  std::string line_name, state;
  int level = read_level(s.get(), &line_name, &state);
  int b = slot;
  // Sections are laid out one after another: the root from `slot`, each next one after the
  // previous one's devices, until the slots run out.
  while (level == 0 && b < end) {
    std::string section = line_name;
    section_shape shape;
    bool beyond = false;
    while ((level = read_level(s.get(), &line_name, &state)) > 0) {
      if (level == 3 || beyond) continue;
      // Example with end 4 and b 1: the third member lands in slot 3, while a fourth would land in
      // slot 4 and is skipped with the rest of its section.
      if (level == 2 && b + shape.devices >= end) {
        INFO("%s: zfs lists more devices than its %d slots", name, end - slot);
        beyond = true;
        continue;
      }
      // An unknown device is skipped and takes no slot.
      if (!add_to_shape(shape, level, line_name, state)) continue;
      if (level == 2) {
        // add_to_shape has already counted this member, hence the -1.
        int member = b + shape.devices - 1;
        put_var("diskId.%i=%s", member, shape.ids.back().c_str());
        // "-" marks a member read from the listing, the mark process_subpool tests before
        // detaching.
        put_var("diskIdSlot.%i=-", member);
      }
    }
    if (b == slot) {
      put_var("diskIdent.%i=%s", b, name);
      put_var("diskUUID.%i=%s", b, guid);
    } else {
      // The section's slot is named "<pool>~<section>", the name keep_subpool_file gives its
      // files.
      put_var("diskIdent.%i=%s~%s", b, name, section.c_str());
    }
    put_var("diskFsProfile.%i=%s", b, shape.profile.c_str());
    // An ungrouped section is stored with width 1.
    put_var("diskFsWidth.%i=%d", b, shape.profile.empty() ? 1 : shape.width);
    put_var("diskFsGroups.%i=%d", b, shape.groups);
    put_var("diskSlots.%i=%d", b, shape.devices);
    put_pool_settings(b);
    b += shape.devices;
  }
}

int recover_pool_zfs(int slot, const char *name, const char *guid) {
  int count = total_pool_slots(slot, name);
  INFO("%s: zfs recover pool", name);
  // Read-only and without -m: nothing on the devices changes before the configuration
  // read back has been checked.
  if (zpool_import(slot, name, guid, 0, true) != 0) return 0;
  int n = verify_devices_zfs(slot, name, count);
  // The slots are written only when the devices passed verification.
  if (n > 0) assign_devices_zfs(slot, name, guid);
  // Exported after every successful import, whatever the verification found.
  zpool_export(name);
  return n;
}

const char *zfs_autotrim_choice(const char *choice, const char *current) {
  // Example for autotrim: "" with current "on" gives "on"; "yes" gives "off".
  if (!*choice) choice = current;
  return strcmp(choice, "on") == 0 ? "on" : "off";
}

const char *zfs_compression_choice(const char *choice, const char *current) {
  // Example for compression: "" with current "lz4" gives "off", since only "on" counts; a choice
  // of "lz4" gives "on".
  if (!*choice) return strcmp(current, "on") == 0 ? "on" : "off";
  return strcmp(choice, "off") == 0 ? "off" : "on";
}

int set_autotrim_zfs(int slot, const char *name) {
  std::string choice = var_text("diskAutotrim.%i", slot);
  std::string current;
  // zpool is asked only when no choice is stored.
  if (choice.empty())
    current = zfs_tools.first_line("exec /usr/sbin/zpool get -H -o value autotrim " + quoted(name) +
                                   " 2>&1");
  const char *value = zfs_autotrim_choice(choice.c_str(), current.c_str());
  // A slot other than a pool slot always gets "off".
  if (!is_pool_slot(slot)) value = "off";
  // The resolved value is stored, so the next start finds an explicit "on" or "off".
  put_var("diskAutotrim.%i=%s", slot, value);
  // A failing set is logged and 0 returned anyway.
  if (zfs_tools.run(std::string("/usr/sbin/zpool set autotrim=") + value + " " + quoted(name)) != 0)
    INFO("%s: set autotrim %m", name);
  return 0;
}

int set_compression_zfs(int slot, const char *name) {
  std::string choice = var_text("diskCompression.%i", slot);
  std::string current;
  if (choice.empty())
    current = zfs_tools.first_line("exec /usr/sbin/zfs get -H -o value compression " +
                                   quoted(name) + " 2>&1");
  const char *value = zfs_compression_choice(choice.c_str(), current.c_str());
  // The resolved value is stored, so the next start finds an explicit "on" or "off".
  put_var("diskCompression.%i=%s", slot, value);
  // A failing set is logged and 0 returned anyway.
  if (zfs_tools.run(std::string("/usr/sbin/zfs set compression=") + value + " " + quoted(name)) !=
      0)
    INFO("%s: set compression %m", name);
  return 0;
}

bool zfs_dataset_mountable(const char *mountdir, const char *mountpoint, const char *canmount) {
  if (strcmp(canmount, "on") != 0) return false;
  // The trailing "/" rejects "/mnt/tankx/a" for "/mnt/tank", and also the mount directory itself.
  std::string under = std::string(mountdir) + "/";
  if (strncmp(mountpoint, under.c_str(), under.size()) != 0) return false;
  // "/mnt/tank/../../etc" is not under /mnt/tank.
  for (const char *p = mountpoint; (p = strstr(p, "/..")); p += 3)
    if (p[3] == '/' || p[3] == 0) return false;
  return true;
}

int remove_vdevs_zfs(const char *name, stream *s) {
  std::string kind, dev, state;
  // The current line is the section's own, so `kind` is its name and the file name's suffix.
  parse_zpool_line(s->line, &kind, &state);
  // What zpool keeps of the section: a group whose removal failed, with its members, and
  // every device removed on its own that failed.
  section_shape kept;
  bool group_kept = false, in_group = false, failed = false;
  int level;
  while ((level = read_level(s, &dev, &state)) > 0) {
    if (level == 3) {
      // Nested entries are removed without checking the result.
      zfs_tools.run("/usr/sbin/zpool remove " + quoted(name) + " " + quoted(dev));
      continue;
    }
    int rc = zfs_tools.run("/usr/sbin/zpool remove " + quoted(name) + " " + quoted(dev));
    if (level == 1) {
      in_group = true;
      // A group whose removal failed keeps all its members; members of a removed group are never
      // recorded.
      group_kept = rc != 0;
      if (group_kept) {
        failed = true;
        add_to_shape(kept, level, dev, state);
      }
    } else if (in_group ? group_kept : rc != 0) {
      failed = true;
      add_to_shape(kept, level, dev, state);
    }
  }
  // Devices zpool keeps must stay in slots of the pool, or the next mount finds them
  // misplaced.
  if (failed) keep_subpool_file(name, kind, kept);
  return level;
}

int create_subpool_zfs(int slot, const char *name, int encrypted, const char *kind) {
  // Starts from an empty listed set.
  return create_subpool(slot, name, encrypted, kind, {});
}

int process_subpool_zfs(int slot, const char *name, int encrypted, stream *s, const char *kind) {
  // Starts from an empty listed set.
  return process_subpool(slot, name, encrypted, s, kind, {});
}

int process_pool_zfs(int slot, const char *name, int encrypted) {
  std::set<std::string> listed, sections;
  // The first pass collects every device and section before any change, for the second pass below.
  list_pool(name, &listed, &sections);
  unique_stream s(zfs_tools.status(name, false));
  if (!s || !skip_to_table(s.get(), false)) return 0;
  std::string line_name, state;
  // The table must begin with the pool's own line.
  if (read_level(s.get(), &line_name, &state) != 0) return 0;
  int level = process_subpool(slot, name, encrypted, s.get(), "", listed);
  while (level == 0) {
    std::string kind;
    parse_zpool_line(s.get()->line, &kind, &state);
    // A section with a configured subpool is reconciled; one without is removed.
    int sub = subpool_idx(name, kind.c_str());
    level = sub >= 0 ? process_subpool(sub, name, encrypted, s.get(), kind.c_str(), listed)
                     : remove_vdevs_zfs(name, s.get());
  }
  // Closed before any subpool is created, since creating runs zpool again.
  s.close();
  for (const char *kind : subpool_kinds) {
    // A section the pool lists is the subpool already, whatever its stored groups say.
    if (sections.count(kind)) continue;
    int sub = subpool_idx(name, kind);
    // Only a configured subpool with no groups stored yet is created.
    if (sub >= 0 && get_var_int("diskFsGroups.%i", sub) == 0)
      create_subpool(sub, name, encrypted, kind, listed);
  }
  return 0;
}

int mount_disk_zfs(int slot, const char *mountdir, int encrypted) {
  std::string name = var_text("diskIdent.%i", slot);
  std::string guid = var_text("diskUUID.%i", slot);
  // autoexpand is on for every normal mount.
  if (zpool_import(slot, name.c_str(), guid.c_str(), 1) != 0) return -1;
  bool usable = verify_devices_zfs(slot, name.c_str(), total_pool_slots(slot, name.c_str())) > 0;
  // -u sets the mount point without remounting; only then is the root dataset mounted, and any
  // failing step exports the pool again.
  usable = usable &&
           zfs_tools.run("/usr/sbin/zfs set -u mountpoint=" + quoted(mountdir) + " " +
                         quoted(name)) == 0 &&
           zfs_tools.run("/usr/sbin/zfs mount -o atime=off " + quoted(name)) == 0;
  if (!usable) {
    zpool_export(name.c_str());
    return -1;
  }
  mount_datasets(name.c_str(), mountdir);
  set_autotrim_zfs(slot, name.c_str());
  set_compression_zfs(slot, name.c_str());
  if (is_data_slot(slot)) {
    // online -e grows the pool to the whole device.
    zfs_tools.run("/usr/sbin/zpool online -e " + quoted(name) + " " +
                  dev_arg(var_text("diskNameMapped.%i", slot)));
    put_pool_settings(slot);
  } else {
    // Everything but a data slot reconciles its sections with their slots.
    process_pool_zfs(slot, name.c_str(), encrypted);
  }
  return 0;
}

void parse_zfs_sizes(const char *available, const char *used, uint64_t *size, uint64_t *free,
                     uint64_t *used_kib) {
  auto kib = [](const char *line) -> uint64_t {
    if (!line) return 0;
    size_t digits = 0;
    // an error line ("cannot open ...") is no figure
    return leading_number(line, &digits).value_or(0) >> 10;
  };
  *free = kib(available);
  *used_kib = kib(used);
  *size = *free + *used_kib;
}

int get_fs_sizes_zfs(const char *mountdir, uint64_t *size, uint64_t *free, uint64_t *used) {
  const char *slash = strrchr(mountdir, '/');
  // The dataset is the last path component: "/mnt/tank" gives "tank".
  const char *dataset = slash ? slash + 1 : mountdir;
  unique_stream s(stream_open("exec /usr/sbin/zfs get -Hp -o value available,used '%s' 2>&1",
                              shell_quote(dataset)));
  std::string lines[2];
  bool have[2] = {false, false};
  // Up to two lines, available then used, in the order asked for.
  for (int i = 0; i < 2 && s && stream_getline(s.get()) >= 0; i++) {
    lines[i] = s->line;
    have[i] = true;
  }
  s.close();
  parse_zfs_sizes(have[0] ? lines[0].c_str() : nullptr, have[1] ? lines[1].c_str() : nullptr, size,
                  free, used);
  DBG("%s: size %llu free %llu allocated %llu", dataset, static_cast<unsigned long long>(*size),
      static_cast<unsigned long long>(*free), static_cast<unsigned long long>(*used));
  // Always 0; unreadable figures come out as 0.
  return 0;
}

bool zfs_volume_imported(int slot) {
  std::string type;
  int encrypted = 0;
  disk_fs_type(slot, &type, &encrypted);
  // Only a zfs volume can be an imported pool.
  if (type != "zfs") return false;
  std::string pool = var_text("diskIdent.%i", slot);
  // zpool list prints the name only while the pool is imported; errors go to /dev/null, so a pool
  // that is not imported gives "" and no match.
  return !pool.empty() &&
         zfs_tools.first_line("exec /usr/sbin/zpool list -H -o name " + quoted(pool) +
                              " 2>/dev/null") == pool;
}
