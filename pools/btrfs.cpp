// Btrfs volumes and pools. See btrfs.h.
//
// Every command line names the file system by its UUID (checked to be one) and its mount
// point (a user's pool name, so quoted); device names come from the slots and are quoted too.
#include "pools/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "devices/inventory.h"
#include "devices/partition.h"
#include "pools/fs_types.h"
#include "pools/pool_config.h"
#include "pools/shell_words.h"
#include "pools/slot_device.h"
#include "state/var.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

constexpr char recovery_mount[] = "/tmp/orvan/mnt";

// The decimal number after `key` and any blanks in the line, or 0.
int number_after(const char *line, const char *key) {
  const char *at = strstr(line, key);
  if (!at) return 0;
  at += strlen(key);
  at += strspn(at, " \t");
  size_t digits = 0;
  return static_cast<int>(leading_number(at, &digits, INT_MAX).value_or(0));
}

// Reads the listing of the file system; `log` writes the command and its lines to the log.
btrfs_listing read_listing(const char *target, bool log) {
  btrfs_listing listing;
  unique_stream s(
      stream_open_bounded(log, "exec /sbin/btrfs filesystem show %s 2>&1", quoted(target).c_str()));
  while (s && (log ? stream_getline_log(s.get()) : stream_getline(s.get())) >= 0 &&
         !listing.unknown)
    parse_btrfs_show_line(s.get()->line, &listing);
  return listing;
}

// Whether the device btrfs lists under `listed` is the one the slot uses under `mapped` (both
// names under /dev): by name, or else by device number, since btrfs may name a mapping by its
// kernel name (dm-0) where the slot has mapper/sdb1.
bool same_device(const std::string &listed, const char *mapped) {
  if (listed == mapped) return true;
  if (!*mapped) return false;
  struct stat a, b;
  return stat(("/dev/" + listed).c_str(), &a) == 0 && S_ISBLK(a.st_mode) &&
         stat((std::string("/dev/") + mapped).c_str(), &b) == 0 && S_ISBLK(b.st_mode) &&
         a.st_rdev == b.st_rdev;
}

// The offset of the slot among slot..slot+slots-1 whose device btrfs lists as `listed`, or -1.
int find_member(int slot, int slots, const std::string &listed) {
  int i = find_disk(slot, slots, "diskNameMapped", listed.c_str());
  if (i >= 0) return i;
  for (i = 0; i < slots; i++)
    if (same_device(listed, var_text("diskNameMapped.%i", slot + i).c_str())) return i;
  return -1;
}

// verify_devices_btrfs with the listing it read.
int verify_listing(int slot, const char *name, const char *uuid, int slots, int *missing,
                   int *devid, btrfs_listing *listing) {
  INFO("%s: btrfs verify devices", name);
  // The UUID comes from a pool file or a post and reaches the tool's command line.
  if (!valid_uuid(uuid)) {
    INFO("%s: invalid UUID: %s", name, uuid);
    return 0;
  }
  *listing = read_listing(uuid, true);
  if (listing->unknown) return 0;
  int found = 0, misplaced = 0, last_id = 0;
  for (const auto &m : listing->present) {
    if (find_member(slot, slots, m.name) < 0) {
      INFO("%s: misplaced device: /dev/%s", name, printable(m.name.c_str()).c_str());
      misplaced++;
    } else {
      found++;
      last_id = m.devid;
    }
  }
  if (missing) *missing = listing->devices - found;
  if (devid) *devid = last_id;
  if (is_data_slot(slot) && listing->devices > 1) {
    INFO("%s: cannot import mulitple devices", name);
    return 0;
  }
  if (misplaced) {
    INFO("%s: cannot import with misplaced devices", name);
    for (const auto &m : listing->present)
      if (find_member(slot, slots, m.name) < 0) note_misplaced_device(slot, m.name);
    return 0;
  }
  return listing->devices;
}

constexpr struct {
  const char *text;  // right after "Data, "
  const char *profile;
} data_profiles[] = {
    {"single:", "single"},   {"RAID0:", "raid0"},   {"RAID1:", "raid1"}, {"RAID1C3:", "raid1c3"},
    {"RAID1C4:", "raid1c4"}, {"RAID10:", "raid10"}, {"RAID5:", "raid5"}, {"RAID6:", "raid6"},
};

const char *profile_of(const char *text) {
  for (const auto &p : data_profiles)
    if (strncmp(text, p.text, strlen(p.text)) == 0) return p.profile;
  return nullptr;
}

// The size after `key` ("used=") in the line, in bytes.
uint64_t size_after(const char *line, const char *key) {
  const char *at = strstr(line, key);
  return at ? btrfs_size_bytes(at + strlen(key)) : 0;
}

bool listed_present(const btrfs_listing &listing, const char *name) {
  for (const auto &m : listing.present)
    if (same_device(m.name, name)) return true;
  return false;
}

// Whether a replace is running on the volume: a mount resumes one that a stop interrupted,
// and its target must not be prepared again.
bool replace_running(const char *mountdir) {
  unique_stream s(stream_open_bounded(false, "exec /sbin/btrfs replace status -1 %s 2>&1",
                                      quoted(mountdir).c_str()));
  bool running = false;
  while (s && stream_getline(s.get()) >= 0)
    if (strstr(s.get()->line, "% done")) running = true;
  return running;
}

// A slot that did not become a member keeps its device chosen, not recorded: the next start
// finds it new again.
void unrecord(int slot) {
  put_var("diskId.%i=", slot);
  put_var("diskIdSlot.%i=%s", slot, var_text("rdevId.%i", slot).c_str());
  put_var("rdevStatus.%i=DISK_NEW", slot);
}

void run_job(const std::string &job) {
  shcmd("%s &", job.c_str());
  sleep(2);
}

}  // namespace

void parse_btrfs_show_line(const char *line, btrfs_listing *listing) {
  if (const char *error = strstr(line, "ERROR: ")) {
    if (strncmp(error + 7, "no btrfs", 8) == 0) listing->unknown = true;
    return;
  }
  if (strstr(line, "Total devices ")) listing->devices = number_after(line, "Total devices ");
  if (strstr(line, "MISSING")) {
    if (!strstr(line, "devid")) return;
    int id = number_after(line, "devid");
    listing->missing.push_back(id);
    listing->listed.push_back({"", id});
  } else if (const char *path = strstr(line, "path /dev/")) {
    path += strlen("path /dev/");
    btrfs_listing::member m{std::string(path, strcspn(path, " \t")), number_after(line, "devid ")};
    listing->present.push_back(m);
    listing->listed.push_back(m);
  }
}

int verify_devices_btrfs(int slot, const char *name, const char *uuid, int slots, int *missing,
                         int *devid) {
  btrfs_listing listing;
  return verify_listing(slot, name, uuid, slots, missing, devid, &listing);
}

uint64_t btrfs_size_bytes(const char *text) {
  char *end = nullptr;
  double value = strtod(text, &end);
  // "nan", "inf" and negative sizes are no sizes
  if (end == text || !(value >= 0) || value > 1e30) return 0;
  static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double scale = 1;
  for (const char *unit : units) {
    size_t n = strlen(unit);
    if (strncmp(end, unit, n) == 0 && (end[n] == '\0' || end[n] == ',' || end[n] == ' '))
      return value * scale < 1.8e19 ? static_cast<uint64_t>(value * scale) : UINT64_MAX;
    scale *= 1024;
  }
  // a bare number (--raw) is bytes
  if (*end != '\0' && *end != ',' && *end != ' ') return 0;
  return value < 1.8e19 ? static_cast<uint64_t>(value) : UINT64_MAX;
}

const char *data_profile_btrfs(const std::vector<std::string> &df_lines) {
  const char *best = nullptr;
  bool found = false;
  uint64_t best_used = 0, best_total = 0;
  for (const std::string &line : df_lines) {
    const char *at = strstr(line.c_str(), "Data, ");
    if (!at) continue;
    uint64_t used = size_after(at, "used="), total = size_after(at, "total=");
    if (found && (used < best_used || (used == best_used && total <= best_total))) continue;
    found = true;
    best = profile_of(at + strlen("Data, "));
    best_used = used;
    best_total = total;
  }
  return best;
}

const char *read_profile_btrfs(const char *mountdir) {
  std::vector<std::string> lines;
  unique_stream s(stream_open_bounded(false, "exec /sbin/btrfs filesystem df %s 2>&1",
                                      quoted(mountdir).c_str()));
  while (s && stream_getline(s.get()) >= 0) lines.emplace_back(s.get()->line);
  return data_profile_btrfs(lines);
}

void apply_profile_btrfs(int slot, const char *name, const char *profile) {
  if (profile && var_text("diskFsProfile.%i", slot) != profile) {
    INFO("%s: btrfs restore profile: %s", name, profile);
    put_var("diskFsProfile.%i=%s", slot, profile);
    put_pool_settings(slot);
  }
}

const char *restore_profile_btrfs(int slot, const char *name, const char *mountdir) {
  const char *profile = read_profile_btrfs(mountdir);
  apply_profile_btrfs(slot, name, profile);
  return profile;
}

int get_diskFsProfile(int slot) {
  if (is_pool_slot(slot) && fs_type_names(var_text("diskFsType.%i", slot), fs_id::btrfs))
    restore_profile_btrfs(slot, var_text("diskIdent.%i", slot).c_str(),
                          disk_mountdir(slot).c_str());
  return 0;
}

bool degraded_btrfs(int slot) {
  if (!is_pool_slot(slot) || !fs_type_names(var_text("diskFsType.%i", slot), fs_id::btrfs))
    return false;
  return !read_listing(disk_mountdir(slot).c_str(), false).missing.empty();
}

int record_replacements_btrfs(int slot, const char *mountdir) {
  if (replace_running(mountdir)) return 0;
  btrfs_listing listing = read_listing(mountdir, false);
  if (listing.unknown) return 0;
  int slots = get_var_int("diskSlots.%i", slot), recorded = 0;
  for (int s = slot; s < slot + slots; s++) {
    std::string status = var_text("rdevStatus.%i", s);
    // A disk the mounted file system lists as its own is a member, whatever the slot's
    // record said before.
    if ((status != "DISK_DSBL_NEW" && status != "DISK_NEW" && status != "DISK_WRONG") ||
        !listed_present(listing, var_text("diskNameMapped.%i", s).c_str()))
      continue;
    record_disk_info(s);
    INFO("%s: %s is a member now", var_text("diskIdent.%i", slot).c_str(),
         var_text("diskIdent.%i", s).c_str());
    recorded++;
  }
  if (recorded) update_pool_cfg(slot, 0);
  return recorded;
}

std::string mounted_uuid_btrfs(const char *mountdir) {
  int fd = open(mountdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  struct btrfs_ioctl_fs_info_args info = {};
  int rc = ioctl(fd, BTRFS_IOC_FS_INFO, &info);
  close(fd);
  if (rc < 0) return "";
  char text[37];
  const unsigned char *u = info.fsid;
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

bool btrfs_lists_missing(const char *target) {
  return !read_listing(target, false).missing.empty();
}

void assign_devices_btrfs(int slot, const char *name, const char *uuid) {
  INFO("%s: btrfs assign devices", name);
  assign_listing_btrfs(slot, uuid, read_listing(uuid, true));
}

void assign_listing_btrfs(int slot, const char *uuid, const btrfs_listing &listing) {
  // The pool's own slots only: what lies beyond them is the next pool's.
  int slots = get_var_int("diskSlots.%i", slot);
  int c = 0;
  for (const auto &m : listing.listed) {
    if (c >= slots) {
      INFO("%s: btrfs lists more devices than its %d slots: %zu",
           var_text("diskIdent.%i", slot).c_str(), slots, listing.listed.size());
      break;
    }
    if (m.name.empty()) {
      put_var("diskId.%i=", slot + c);
    } else {
      const device *d = device_by_partition(m.name.c_str());
      if (!d) {
        ERR("device not found: %s", m.name.c_str());
        continue;
      }
      put_var("diskId.%i=%s", slot + c, d->id.c_str());
    }
    put_var("diskIdSlot.%i=-", slot + c);
    c++;
  }
  put_var("diskUUID.%i=%s", slot, uuid);
  put_var("diskFsWidth.%i=%d", slot, c);
  put_var("diskFsGroups.%i=1", slot);
  put_var("diskSlots.%i=%d", slot, c);
  put_pool_settings(slot);
}

int recover_pool_btrfs(int slot, const char *name, const char *uuid) {
  int slots = get_var_int("diskSlots.%i", slot);
  INFO("%s: btrfs recover pool", name);
  int count = verify_devices_btrfs(slot, name, uuid, slots, nullptr, nullptr);
  if (count == 0) return 0;
  if (shcmd("%s", recovery_mount_command_btrfs(uuid).c_str()) != 0) return 0;
  if (restore_profile_btrfs(slot, name, recovery_mount)) assign_devices_btrfs(slot, name, uuid);
  shcmd("umount %s", recovery_mount);
  return count;
}

int missing_devids(const btrfs_listing &listing, int ids[], int max) {
  int n = 0;
  for (int id : listing.missing) {
    if (n == max) break;
    ids[n++] = id;
  }
  return n;
}

int missing_devids_btrfs(const char *uuid, int ids[4]) {
  if (!valid_uuid(uuid)) return 0;
  return missing_devids(read_listing(uuid, false), ids, 4);
}

btrfs_job choose_job_btrfs(int slots, int devices, int missing) {
  if (slots < devices) return btrfs_remove_job;
  if (missing > 0) return btrfs_replace_job;
  if (devices < slots) return btrfs_expand_job;
  return btrfs_no_job;
}

std::string remove_missing_job_btrfs(int slots, const char *mountdir) {
  std::string dir = quoted(mountdir);
  if (slots == 1)
    return "/sbin/btrfs balance start -f -dconvert=single -mconvert=dup " + dir +
           " && /sbin/btrfs device remove --enque missing " + dir;
  return "/sbin/btrfs device remove missing " + dir +
         " && /sbin/btrfs balance start --enqueue --full-balance " + dir;
}

std::string replace_job_btrfs(int devid, const char *device, const char *mountdir) {
  std::string dir = quoted(mountdir), id = std::to_string(devid);
  // -B: the replace runs in the tool's foreground. Started in the background, it returns at
  // once, the resize of the device being replaced is refused, and the chain ends before the
  // balance that brings what the degraded mount wrote (single chunks) back to the pool's
  // profile: the pool could then not lose its other member.
  return "/sbin/btrfs replace start -B -r " + id + " " + dev_arg(device) + " " + dir +
         " && /sbin/btrfs filesystem resize --enqueue " + id + ":max " + dir +
         " && /sbin/btrfs balance start --enqueue --full-balance " + dir;
}

std::string device_add_command_btrfs(const std::vector<std::string> &devices,
                                     const char *mountdir) {
  std::string line = "/sbin/btrfs device add -f";
  for (const std::string &d : devices) {
    line += ' ';
    line += dev_arg(d.c_str());
  }
  line += ' ';
  line += quoted(mountdir);
  return line;
}

std::string expand_job_btrfs(int devices_before, const char *mountdir) {
  if (devices_before == 1)
    return "/sbin/btrfs balance start --enqueue -dconvert=raid1 -mconvert=raid1 " +
           quoted(mountdir);
  return "/sbin/btrfs balance start --enqueue --full-balance " + quoted(mountdir);
}

std::string join_jobs_btrfs(const std::vector<std::string> &jobs) {
  if (jobs.size() == 1) return jobs[0];
  std::string line = "(";
  for (size_t i = 0; i < jobs.size(); i++) {
    if (i) line += ";";
    line += " (" + jobs[i] + ")";
  }
  return line + " )";
}

std::string mount_command_btrfs(const char *uuid, const char *mountdir, bool degraded) {
  return std::string("mount -t btrfs -o noatime,space_cache=v2") + (degraded ? ",degraded" : "") +
         " -U " + quoted(uuid) + " " + quoted(mountdir);
}

std::string recovery_mount_command_btrfs(const char *uuid) {
  return "mount -t btrfs -o ro,degraded -U " + quoted(uuid) + " " + recovery_mount;
}

int mount_btrfs(int slot, const char *mountdir, btrfs_mount *m) {
  m->name = var_text("diskIdent.%i", slot);
  std::string uuid = var_text("diskUUID.%i", slot);
  m->slots = get_var_int("diskSlots.%i", slot);
  m->devices = verify_listing(slot, m->name.c_str(), uuid.c_str(), m->slots, &m->missing, &m->devid,
                              &m->listing);
  if (m->devices == 0) return -1;
  INFO("mounting: %s devices: %d slots: %d missing: %d", m->name.c_str(), m->devices, m->slots,
       m->missing);
  if (shcmd("%s", mount_command_btrfs(uuid.c_str(), mountdir, m->missing > 0).c_str()) != 0)
    return -1;
  if (is_data_slot(slot) && m->devid != 0)
    shcmd("btrfs filesystem resize %d:max %s", m->devid, quoted(mountdir).c_str());
  return 0;
}

namespace {

// A replacement btrfs lists already (its job ended since the last start) is a member now.
void record_listed_replacements(int slot, const btrfs_mount &m) {
  for (int s = slot; s < slot + m.slots; s++)
    if (var_text("rdevStatus.%i", s) == "DISK_DSBL_NEW" &&
        listed_present(m.listing, var_text("diskNameMapped.%i", s).c_str()))
      record_disk_info(s);
}

// The members the pool keeps: one marked "remove" leaves the pool file at this save.
int kept_members(int slot, int slots) {
  int members = 0;
  for (int s = slot; s < slot + slots; s++) members += var_text("diskId.%i", s) != "remove";
  return members;
}

// One replace job for each slot with a device btrfs does not list, in the place of a missing
// member; none while a replace runs already. Not only a replacement in a disabled member's
// slot: a new disk given to a degraded pool's emptied slot is recorded as a member at once,
// and without a replace it would show green while btrfs never held it.
std::vector<std::string> replace_jobs(int slot, const char *mountdir, int encrypted,
                                      const btrfs_mount &m) {
  const char *name = m.name.c_str();
  std::vector<std::string> jobs;
  int missing_ids[4];
  int missing = missing_devids_btrfs(var_text("diskUUID.%i", slot).c_str(), missing_ids);
  INFO("%s: num_missing: %d", name, missing);
  if (missing > 0 && replace_running(mountdir)) {
    INFO("%s: replace already running", name);
    return jobs;
  }
  int taken = 0;
  for (int s = slot; s < slot + m.slots && taken < missing; s++) {
    // Never a device btrfs holds: preparing it would erase a member.
    std::string mapped = var_text("diskNameMapped.%i", s);
    if (mapped.empty() || listed_present(m.listing, mapped.c_str())) continue;
    // A replacement is recorded only once btrfs lists it: a replace that fails leaves the
    // slot a replacement (a device btrfs does not list), and the next start tries again.
    std::string device = initialize_disk(s, encrypted);
    if (device.empty()) {
      INFO("%s: cannot prepare %s", name, var_text("diskIdent.%i", s).c_str());
      continue;
    }
    jobs.push_back(replace_job_btrfs(missing_ids[taken++], device.c_str(), mountdir));
  }
  return jobs;
}

// Adds every slot's device btrfs does not hold yet and appends the balance that spreads the
// data over them. Returns the pool's width: the new one, or the stored one when nothing was
// added.
int add_devices(int slot, const char *mountdir, int encrypted, const btrfs_mount &m,
                std::vector<std::string> *jobs) {
  const char *name = m.name.c_str();
  std::vector<std::string> added;
  std::vector<int> tried;
  // Every slot with a device btrfs does not hold yet (one a failed add left behind
  // included); never a device it holds: preparing it would erase a member.
  for (int s = slot; s < slot + m.slots; s++) {
    std::string mapped = var_text("diskNameMapped.%i", s);
    if (mapped.empty() || listed_present(m.listing, mapped.c_str())) continue;
    tried.push_back(s);
    std::string device = initialize_disk(s, encrypted);
    if (device.empty()) {
      INFO("%s: cannot prepare %s", name, var_text("diskIdent.%i", s).c_str());
      unrecord(s);
      continue;
    }
    added.push_back(device);
  }
  if (tried.empty()) return get_var_int("diskFsWidth.%i", slot);
  if (added.empty() || shcmd("%s", device_add_command_btrfs(added, mountdir).c_str()) != 0) {
    INFO("%s: device add failed: width stays %d", name, m.devices);
    for (int s : tried) unrecord(s);
    return get_var_int("diskFsWidth.%i", slot);
  }
  // The profile follows from the file system once the conversion has moved the data.
  jobs->push_back(expand_job_btrfs(m.devices, mountdir));
  return m.devices + static_cast<int>(added.size());
}

}  // namespace

int start_job_btrfs(int slot, const char *mountdir, int encrypted, const btrfs_mount &m) {
  record_listed_replacements(slot, m);
  int width = kept_members(slot, m.slots);
  std::vector<std::string> jobs;
  switch (choose_job_btrfs(m.slots, m.devices, m.missing)) {
    case btrfs_remove_job:
      if (m.slots == 1) put_var("diskFsProfile.%i=single", slot);
      jobs.push_back(remove_missing_job_btrfs(m.slots, mountdir));
      break;
    case btrfs_replace_job:
      jobs = replace_jobs(slot, mountdir, encrypted, m);
      break;
    case btrfs_expand_job:
      width = add_devices(slot, mountdir, encrypted, m, &jobs);
      break;
    case btrfs_no_job:
      break;
  }
  if (!jobs.empty()) run_job(join_jobs_btrfs(jobs));
  put_var("diskFsWidth.%i=%d", slot, width);
  put_pool_settings(slot);
  return 0;
}

namespace {

// The number right before `mark` in line ("12.3% done" -> 12), -1 without one.
int percent_before(const std::string &line, const char *mark) {
  size_t at = line.find(mark);
  if (at == std::string::npos) return -1;
  size_t start = at;
  auto numeral = [](char c) { return isdigit(static_cast<unsigned char>(c)) || c == '.'; };
  while (start > 0 && numeral(line[start - 1])) start--;
  std::string number = line.substr(start, at - start);
  number = number.substr(0, number.find('.'));
  std::optional<int> n = parse_number<int>(number);
  return n && *n <= 100 ? *n : -1;
}

std::vector<std::string> tool_lines(const char *fmt, const char *mountdir) {
  std::vector<std::string> lines;
  unique_stream s(stream_open_bounded(false, fmt, shell_quote(mountdir)));
  while (s && stream_getline(s.get()) >= 0) lines.emplace_back(s->line);
  return lines;
}

}  // namespace

btrfs_running_job parse_running_job_btrfs(const std::vector<std::string> &balance,
                                          const std::vector<std::string> &replace) {
  btrfs_running_job job;
  for (const std::string &line : replace) {
    int done = percent_before(line, "% done");
    if (line.rfind("Started on", 0) == 0 && done >= 0) return {"replace", done};
  }
  for (const std::string &line : balance) {
    if (line.rfind("Balance on ", 0) == 0) {
      if (line.find("' is running") != std::string::npos) job.kind = "balance";
      if (line.find("' is paused") != std::string::npos) job.kind = "balance paused";
    }
    int left = percent_before(line, "% left");
    if (job.kind && left >= 0) job.percent = 100 - left;
  }
  return job;
}

btrfs_running_job running_job_btrfs(const char *mountdir) {
  std::vector<std::string> balance =
      tool_lines("exec /sbin/btrfs balance status '%s' 2>&1", mountdir);
  std::vector<std::string> replace =
      tool_lines("exec /sbin/btrfs replace status -1 '%s' 2>&1", mountdir);
  return parse_running_job_btrfs(balance, replace);
}

std::string cancel_job_command_btrfs(const char *kind, const char *mountdir) {
  const char *verb = strcmp(kind, "replace") == 0 ? "replace" : "balance";
  return std::string("/sbin/btrfs ") + verb + " cancel '" + shell_quote(mountdir) + "'";
}

std::string detect_pool_btrfs(int slot, std::string *uuid, int *luks, bool *failed) {
  std::string recorded = var_text("diskUUID.%i", slot);
  int slots = get_var_int("diskSlots.%i", slot);
  std::string type, first_uuid;
  int first_luks = 0;
  bool any_failed = false;
  if (failed) *failed = false;
  for (int s = slot; s < slot + slots; s++) {
    if (var_text("rdevStatus.%i", s) != "DISK_OK") continue;
    std::string mapped = var_text("diskNameMapped.%i", s);
    if (mapped.empty()) continue;
    std::string found_uuid;
    bool this_failed = false;
    std::string found = blkid_fsType(mapped.c_str(), &found_uuid, &this_failed);
    any_failed = any_failed || this_failed;
    if (found.empty()) continue;
    int is_luks = mapped.find("mapper/") != std::string::npos;
    if (!recorded.empty() && found_uuid == recorded) {
      if (uuid) *uuid = found_uuid;
      if (luks) *luks = is_luks;
      return found;
    }
    if (type.empty()) {
      type = found;
      first_uuid = found_uuid;
      first_luks = is_luks;
    }
  }
  if (uuid) *uuid = first_uuid;
  if (luks) *luks = first_luks;
  if (failed) *failed = type.empty() && any_failed;
  return type;
}
