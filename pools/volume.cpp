// Volume mount and usage. See volume.h.
//
// Mount points are "/mnt/<diskIdent>": a pool's name is the user's choice, so every path
// reaches the shell quoted.
#include "pools/volume.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devices/luks.h"
#include "devices/partition.h"
#include "pools/btrfs.h"
#include "pools/fs_types.h"
#include "pools/hooks.h"
#include "pools/pool_config.h"
#include "pools/pool_facts.h"
#include "pools/slot_device.h"
#include "pools/zfs.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/mounts.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"
#include "util/worker.h"

namespace {

constexpr char autotrim_attr[] = "user.zarvo.autotrim";
constexpr char compression_attr[] = "user.zarvo.compression";
constexpr char locations_attr[] = "system.LOCATIONS";
constexpr size_t locations_max = 4096;
constexpr char user_dir[] = "/mnt/user";

// A copy: the text outlives later writes of the variable.
std::string need_text(const char *func, int line, const char *fmt, int i) {
  return need_var(func, line, fmt, i);
}
#define NEED_TEXT(fmt, i) need_text(__func__, __LINE__, fmt, i)

int mount_by_type(int slot, const fs_type *fs, const char *dir, int encrypted) {
  // A type detection stored for an "auto" volume (vfat, say): there is no mount for it.
  if (!fs) return 1;
  switch (fs->id) {
    case fs_id::xfs: return mount_disk_xfs(slot, dir);
    case fs_id::btrfs: return mount_disk_btrfs(slot, dir, encrypted);
    case fs_id::zfs: return mount_disk_zfs(slot, dir, encrypted);
    case fs_id::reiserfs: return mount_disk_reiserfs(slot, dir);
  }
  return 1;
}

// The type the slot's devices hold, with *uuid and *luks as read off them. A btrfs pool is
// judged by its own members: a replacement disk may carry another btrfs.
std::string detect_fs(int slot, const fs_type *fs, std::string *uuid, int *luks,
                      bool *failed = nullptr) {
  return fs && fs->id == fs_id::btrfs && is_pool_slot(slot)
             ? detect_pool_btrfs(slot, uuid, luks, failed)
             : disk_blkid_fsType(slot, uuid, luks, failed);
}

void put_sizes(const char *prefix, int i, uint64_t size, uint64_t free, uint64_t used) {
  put_var("%sSize.%i=%" PRIu64, prefix, i, size);
  put_var("%sFree.%i=%" PRIu64, prefix, i, free);
  put_var("%sUsed.%i=%" PRIu64, prefix, i, used);
}

void list_user_shares() {
  int count = 0;
  struct stat st;
  bool usable =
      stat(user_dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) == S_IRWXU;
  if (usable) {
    struct dirent **entries = nullptr;
    int n = scandir(user_dir, &entries, not_hidden, versionsort);
    if (n < 0) ERR("scandir %m");
    for (int e = 0; e < n; e++) {
      std::string path = std::string(user_dir) + "/" + entries[e]->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          pools_hooks.share_name_valid(entries[e]->d_name)) {
        int i = count++;
        pools_hooks.load_share_config(entries[e]->d_name, i);
        get_shareFsSizes(i);
        bool protect = false, exclusive = false;
        put_var("shareLuksStatus.%i=%d", i,
                share_luks_status(i, path.c_str(), &protect, &exclusive));
        put_var("shareColor.%i=%s", i, protect ? "green-on" : "yellow-on");
        put_var("shareExclusive.%i=%s", i, exclusive ? "yes" : "no");
      }
      free(entries[e]);
    }
    free(entries);
  }
  put_var("shareCount=%d", count);
}

}  // namespace

const char *unmountable_reason(const std::string &configured, int encrypted,
                               const std::string &detected, int detected_luks, bool probe_failed) {
  if (configured == "auto") return "unsupported or no file system";
  if (detected.empty()) return probe_failed ? probe_failed_reason : "no file system";
  if (detected != configured) return "wrong file system";
  if ((encrypted != 0) != (detected_luks != 0)) return luks_status_text(detected_luks ? 1 : 0);
  return nullptr;
}

void mount_disk(int slot) {
  std::string dir = disk_mountdir(slot);
  INFO("mounting %s", dir.c_str());
  std::string type;
  int encrypted = 0;
  disk_fs_type(slot, &type, &encrypted);
  const fs_type *fs = fs_type_of(type);
  std::string uuid;
  int luks = 0;
  bool probe_failed = false;
  std::string detected = type == "auto" ? "" : detect_fs(slot, fs, &uuid, &luks, &probe_failed);
  const char *reason = unmountable_reason(type, encrypted, detected, luks, probe_failed);
  std::string misplaced;
  // What blkid read off a device names the volume on later command lines: only an id of the
  // type's own form is kept.
  if (!valid_fs_id(detected.c_str(), uuid.c_str())) {
    INFO("%s: invalid UUID: %s", var_text("diskIdent.%i", slot).c_str(),
         printable(uuid.c_str()).c_str());
    uuid.clear();
  }
  if (!reason) {
    // A pool's recorded UUID names its file system; what one member carries never replaces it.
    if (!is_pool_slot(slot) || var_text("diskUUID.%i", slot).empty())
      put_var("diskUUID.%i=%s", slot, uuid.c_str());
    set_disk_fs_status(slot, "Mounting");
    const char *quoted = shell_quote(dir.c_str());
    shcmd("mkdir -m 0666 -p '%s'", quoted);
    take_misplaced_reason(slot);  // only what this mount's device check finds counts
    if (mount_by_type(slot, fs, dir.c_str(), encrypted) != 0) {
      shcmd("rmdir '%s'", shell_quote(dir.c_str()));
      misplaced = take_misplaced_reason(slot);
      reason = misplaced.empty() ? "wrong or no file system" : misplaced.c_str();
    }
  }
  put_diskFsStatus(slot, reason);
  // Whatever the mount did (a job started, a pool imported), the tools tell it afresh.
  pool_facts_changed();
}

bool offered_for_format(const char *fs_status) {
  std::string_view status(fs_status);
  if (!status.starts_with("Unmountable")) return false;
  status.remove_prefix(strlen("Unmountable"));
  if (status.starts_with(std::string(": ") + misplaced_reason_prefix)) return false;
  return status != std::string(": ") + probe_failed_reason &&
         status != std::string(": ") + foreign_mount_reason &&
         status != std::string(": ") + unmounted_outside_reason;
}

void put_diskFsStatus(int slot, const char *reason) {
  if (!reason) {
    put_var("diskFsStatus.%i=Mounted", slot);
    return;
  }
  INFO("%s: mount error: %s", NEED_VAR("diskIdent.%i", slot), reason);
  put_var("diskFsStatus.%i=Unmountable: %s", slot, reason);
}

const char *autotrim_choice(const char *setting, const char *attribute, bool pool) {
  const char *choice = setting;
  if (!*choice) choice = !attribute || strcmp(attribute, "on") == 0 ? "on" : "off";
  return pool ? choice : "off";
}

namespace {

// The slot's autotrim choice, from its setting or else what the volume remembers: applied
// with the file system's discard mount option, stored in the variable and on the volume.
void apply_autotrim(int slot, const char *mountdir, const char *discard_option) {
  char attr[128];
  ssize_t n = getxattr(mountdir, autotrim_attr, attr, sizeof attr - 1);
  if (n >= 0) attr[n] = '\0';
  std::string setting = NEED_TEXT("diskAutotrim.%i", slot);
  std::string choice =
      autotrim_choice(setting.c_str(), n >= 0 ? attr : nullptr, is_pool_slot(slot) != 0);
  if (choice == "on") shcmd("mount -o remount,%s '%s'", discard_option, shell_quote(mountdir));
  put_var("diskAutotrim.%i=%s", slot, choice.c_str());
  if (setxattr(mountdir, autotrim_attr, choice.c_str(), choice.size() + 1, 0) < 0)
    INFO("%s: autotrim setxattr error: %m", mountdir);
}

}  // namespace

namespace {

// An xfs mount's inputs and outcome, apart from the variables, so that mounts can run side
// by side.
struct xfs_mount {
  std::string dir, mapped, autotrim_setting;
  bool pool = false, data = false;
  int rc = 0;
  std::string autotrim;  // the choice made, once mounted
};

void run_xfs_mount(xfs_mount &m) {
  m.rc = shcmd("mount -t xfs -o %s /dev/'%s' '%s'", "noatime,nouuid", shell_quote(m.mapped.c_str()),
               shell_quote(m.dir.c_str()));
  if (m.rc != 0) return;
  char attr[128];
  ssize_t n = getxattr(m.dir.c_str(), autotrim_attr, attr, sizeof attr - 1);
  if (n >= 0) attr[n] = '\0';
  m.autotrim = autotrim_choice(m.autotrim_setting.c_str(), n >= 0 ? attr : nullptr, m.pool);
  if (m.autotrim == "on") shcmd("mount -o remount,%s '%s'", "discard", shell_quote(m.dir.c_str()));
  if (setxattr(m.dir.c_str(), autotrim_attr, m.autotrim.c_str(), m.autotrim.size() + 1, 0) < 0)
    INFO("%s: autotrim setxattr error: %m", m.dir.c_str());
  if (m.data) shcmd("xfs_growfs '%s'", shell_quote(m.dir.c_str()));
}

xfs_mount xfs_mount_of(int slot, const std::string &dir) {
  xfs_mount m;
  m.dir = dir;
  m.mapped = NEED_TEXT("diskNameMapped.%i", slot);
  m.autotrim_setting = NEED_TEXT("diskAutotrim.%i", slot);
  m.pool = is_pool_slot(slot) != 0;
  m.data = is_data_slot(slot) != 0;
  return m;
}

void put_xfs_mount(int slot, const xfs_mount &m) {
  put_var("diskAutotrim.%i=%s", slot, m.autotrim.c_str());
  put_var("diskCompression.%i=off", slot);
}

}  // namespace

int mount_disk_xfs(int slot, const char *mountdir) {
  xfs_mount m = xfs_mount_of(slot, mountdir);
  run_xfs_mount(m);
  if (m.rc != 0) return m.rc;
  put_xfs_mount(slot, m);
  return 0;
}

const char *compression_choice(const char *setting, const char *attribute) {
  const char *choice = *setting ? setting : attribute ? attribute : "off";
  return strcmp(choice, "on") == 0 ? "on" : "off";
}

int set_autotrim_btrfs(int slot, const char *mountdir) {
  apply_autotrim(slot, mountdir, "discard=async");
  return 0;
}

int set_compression_btrfs(int slot, const char *mountdir) {
  char attr[128];
  ssize_t n = getxattr(mountdir, compression_attr, attr, sizeof attr - 1);
  if (n >= 0) attr[n] = '\0';
  std::string setting = NEED_TEXT("diskCompression.%i", slot);
  std::string choice = compression_choice(setting.c_str(), n >= 0 ? attr : nullptr);
  if (choice == "on") shcmd("mount -o remount,compress=zstd '%s'", shell_quote(mountdir));
  put_var("diskCompression.%i=%s", slot, choice.c_str());
  if (setxattr(mountdir, compression_attr, choice.c_str(), choice.size() + 1, 0) < 0)
    INFO("%s: compression setxattr error: %m", mountdir);
  return 0;
}

int mount_disk_btrfs(int slot, const char *mountdir, int encrypted) {
  btrfs_mount m;
  if (mount_btrfs(slot, mountdir, &m) != 0) return -1;
  set_autotrim_btrfs(slot, mountdir);
  set_compression_btrfs(slot, mountdir);
  return start_job_btrfs(slot, mountdir, encrypted, m);
}

int mount_disk_reiserfs(int slot, const char *mountdir) {
  std::string mapped = NEED_TEXT("diskNameMapped.%i", slot);
  int rc = shcmd("mount -t reiserfs -o %s /dev/'%s' '%s'", "noatime,user_xattr,acl",
                 shell_quote(mapped.c_str()), shell_quote(mountdir));
  if (rc != 0) return rc;
  put_var("diskAutotrim.%i=off", slot);
  put_var("diskCompression.%i=off", slot);
  if (is_data_slot(slot)) {
    unsigned long long blocks =
        parse_number<uint64_t>(NEED_VAR("rdevSize.%i", slot)).value_or(0) * 2 / 8;
    INFO("reiserfs: resizing %s", mountdir);
    char data[64];
    snprintf(data, sizeof data, "resize=%llu", blocks);
    std::string source = "/dev/" + mapped;
    // A file system that cannot grow stays usable at its old size.
    (void)mount(source.c_str(), mountdir, "reiserfs", MS_REMOUNT, data);
  }
  return 0;
}

namespace {

// A pool's running job as the page shows it: its kind ("" for none) and percent done.
void put_job(int slot, const char *kind, int percent) {
  put_var("diskFsJob.%i=%s", slot, kind ? kind : "");
  put_var("diskFsJobPrcnt.%i=%d", slot, kind ? percent : 0);
}

// Whether a mount's source is one of the devices the slot's volume is on (each member's
// diskNameMapped): the same path, or the same block device under another name.
bool from_volume_devices(int slot, const std::string &source) {
  struct stat src;
  bool block = stat(source.c_str(), &src) == 0 && S_ISBLK(src.st_mode);
  std::string ident = var_text("diskIdent.%i", slot);
  int members = is_pool_slot(slot) ? std::max(1, total_pool_slots(slot, ident.c_str())) : 1;
  for (int i = slot; i < slot + members; i++) {
    std::string mapped = var_text("diskNameMapped.%i", i);
    if (mapped.empty()) continue;
    std::string device = "/dev/" + mapped;
    if (device == source) return true;
    struct stat st;
    if (block && stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == src.st_rdev)
      return true;
  }
  return false;
}

// Whether the btrfs mounted at `dir` is the pool's own: the UUID the pool recorded.
bool own_btrfs_pool(int slot, const fs_type *fs, const std::string &dir) {
  if (!fs || fs->id != fs_id::btrfs || !is_pool_slot(slot)) return false;
  std::string uuid = var_text("diskUUID.%i", slot);
  return !uuid.empty() && mounted_uuid_btrfs(dir.c_str()) == uuid;
}

// The autotrim and compression a mounted volume runs with, read back as its mount chose
// them, without changing the volume.
void adopt_volume_options(int slot, const fs_type *fs, const char *mountdir) {
  char attr[128];
  if (fs && fs->pool_engine) {
    std::string name = NEED_TEXT("diskIdent.%i", slot);
    std::string trim = zfs_tools.first_line("exec /usr/sbin/zpool get -H -o value autotrim '" +
                                            std::string(shell_quote(name.c_str())) + "' 2>&1");
    std::string comp = zfs_tools.first_line("exec /usr/sbin/zfs get -H -o value compression '" +
                                            std::string(shell_quote(name.c_str())) + "' 2>&1");
    put_var("diskAutotrim.%i=%s", slot,
            is_pool_slot(slot) ? zfs_autotrim_choice("", trim.c_str()) : "off");
    put_var("diskCompression.%i=%s", slot, zfs_compression_choice("", comp.c_str()));
    return;
  }
  if (fs && fs->autotrim == fs_option::none) {
    put_var("diskAutotrim.%i=off", slot);
    put_var("diskCompression.%i=off", slot);
    return;
  }
  ssize_t n = getxattr(mountdir, autotrim_attr, attr, sizeof attr - 1);
  if (n >= 0) attr[n] = '\0';
  std::string setting = NEED_TEXT("diskAutotrim.%i", slot);
  put_var("diskAutotrim.%i=%s", slot,
          autotrim_choice(setting.c_str(), n >= 0 ? attr : nullptr, is_pool_slot(slot) != 0));
  if (!fs || fs->compression != fs_option::attribute) {
    put_var("diskCompression.%i=off", slot);
    return;
  }
  n = getxattr(mountdir, compression_attr, attr, sizeof attr - 1);
  if (n >= 0) attr[n] = '\0';
  setting = NEED_TEXT("diskCompression.%i", slot);
  put_var("diskCompression.%i=%s", slot,
          compression_choice(setting.c_str(), n >= 0 ? attr : nullptr));
}

}  // namespace

adoption adopt_disk(int slot) {
  pool_facts_changed();
  std::string dir = disk_mountdir(slot);
  std::string type;
  int encrypted = 0;
  disk_fs_type(slot, &type, &encrypted);
  const fs_type *fs = fs_type_of(type);
  std::string found = mounted_type(dir.c_str());
  if (found.empty()) return adoption::none;
  std::string source = mounted_source(dir.c_str());
  std::string ident = NEED_TEXT("diskIdent.%i", slot);
  // A zfs volume is its pool's root dataset, mounted by the pool's own engine; any other
  // must come from the slot's own devices: a disk mounted there by hand has the right type
  // as often as not.
  // A btrfs pool mounted from a member that is gone since (pulled while it ran) names that
  // member as its source: the pool's own file system is known by its UUID instead.
  bool belongs =
      fs && fs->pool_engine
          ? source == ident && shcmd_test("/usr/sbin/zpool list -H -o name '%s' &>/dev/null",
                                          shell_quote(ident.c_str())) == 0
          : found == type && (from_volume_devices(slot, source) || own_btrfs_pool(slot, fs, dir));
  if (!belongs) {
    INFO("%s: %s holds %s from %s, not its own %s: left alone", ident.c_str(), dir.c_str(),
         printable(found.c_str()).c_str(), printable(source.c_str()).c_str(), type.c_str());
    put_diskFsStatus(slot, foreign_mount_reason);
    return adoption::foreign;
  }
  if (!(fs && fs->pool_engine) && (!is_pool_slot(slot) || var_text("diskUUID.%i", slot).empty())) {
    std::string uuid;
    int luks = 0;
    std::string detected = detect_fs(slot, fs, &uuid, &luks);
    if (!detected.empty()) put_var("diskUUID.%i=%s", slot, uuid.c_str());
  }
  adopt_volume_options(slot, fs, dir.c_str());
  if (fs && fs->id == fs_id::btrfs && is_pool_slot(slot)) {
    // A replace or balance the killed daemon started runs on in the kernel: shown as the
    // pool's job, followed by each refresh, and cancelled by cmdPoolJobCancel.
    btrfs_running_job job = running_job_btrfs(dir.c_str());
    put_job(slot, job.kind, job.percent);
    if (job.kind)
      INFO("%s: btrfs %s found running, %d%% done: shown as the pool's job", ident.c_str(),
           job.kind, job.percent);
    else
      record_replacements_btrfs(slot, dir.c_str());
  }
  put_var("diskFsStatus.%i=Mounted", slot);
  INFO("%s: mounted at %s: taken over", ident.c_str(), dir.c_str());
  return adoption::taken;
}

int cmdPoolJobCancel(const char *value) {
  int slot = value ? find_pool_slot(value) : -1;
  std::string job = slot >= 0 ? var_text("diskFsJob.%i", slot) : "";
  if (job.empty()) {
    INFO("cmdPoolJobCancel: no job runs on a pool named %s", printable(value ? value : "").c_str());
    return -1;
  }
  std::string dir = disk_mountdir(slot);
  if (shcmd("%s", cancel_job_command_btrfs(job.c_str(), dir.c_str()).c_str()) != 0) {
    INFO("cmdPoolJobCancel: %s: btrfs %s not cancelled", value, job.c_str());
    return -1;
  }
  INFO("cmdPoolJobCancel: %s: btrfs %s cancelled", value, job.c_str());
  put_job(slot, nullptr, 0);
  pool_facts_changed();
  return 0;
}

namespace {

// umount of a volume's mount point; 0 when it is no longer mounted. One unmounted behind the
// daemon's back (an admin's umount, a file system whose helper died) counts as unmounted:
// its umount fails "not mounted" for ever, and the stop would retry it for ever.
int unmount_dir(const std::string &dir) {
  int rc = shcmd("umount '%s'", shell_quote(dir.c_str()));
  if (rc != 0 && mounted_type(dir.c_str()).empty()) {
    INFO("%s: not mounted: unmounted outside the daemon", dir.c_str());
    rc = 0;
  }
  return rc;
}

}  // namespace

int unmount_disk(int slot) {
  std::string dir = disk_mountdir(slot);
  int rc;
  if (fs_type_names(NEED_VAR("diskFsType.%i", slot), fs_id::zfs))
    rc = zpool_export(NEED_TEXT("diskIdent.%i", slot).c_str());
  else
    rc = unmount_dir(dir);
  pool_facts_changed();
  if (rc == 0) {
    put_var("diskFsStatus.%i=-", slot);
    shcmd("rmdir '%s'", shell_quote(dir.c_str()));
  }
  return rc;
}

namespace {

// An array data disk of xfs, the bulk of a start, mounts side by side with the others; its
// log lines are collected and written at its place in slot order.
struct side_mount {
  int slot;
  std::string dir;
  std::string type;
  int encrypted = 0;
  std::string detected, uuid;
  int luks = 0;
  bool probe_failed = false;  // blkid hung or was killed: no verdict on the disk
  const char *reason = nullptr;
  xfs_mount xfs;
  std::vector<logged_line> lines;
};

bool mounts_side_by_side(int slot) {
  if (!is_data_slot(slot)) return false;
  const fs_type *fs = disk_fs(slot);
  return fs && fs->id == fs_id::xfs;
}

void append_lines(std::vector<logged_line> &to, std::vector<logged_line> &&from) {
  for (logged_line &l : from) to.push_back(std::move(l));
}

// mount_disk's steps for every disk of `mounts`: what can run apart from the variables runs
// side by side (the detection, then the mounts), the decisions between them in slot order.
void mount_side_by_side(std::vector<side_mount> &mounts) {
  std::vector<std::string> mapped(mounts.size());
  for (size_t i = 0; i < mounts.size(); i++) {
    side_mount &m = mounts[i];
    m.dir = disk_mountdir(m.slot);
    disk_fs_type(m.slot, &m.type, &m.encrypted);
    // An array disk is one device: its mapped name is all the detection reads.
    mapped[i] = var_text("diskNameMapped.%i", m.slot);
  }
  auto found = run_side_by_side(mounts.size(), side_by_side_width(), [&](size_t i) {
    side_mount &m = mounts[i];
    INFO("mounting %s", m.dir.c_str());
    if (mapped[i].empty()) return;
    m.detected = blkid_fsType(mapped[i].c_str(), &m.uuid, &m.probe_failed);
    if (!m.detected.empty()) m.luks = mapped[i].find("mapper/") != std::string::npos;
  });
  for (size_t i = 0; i < mounts.size(); i++) {
    side_mount &m = mounts[i];
    append_lines(m.lines, std::move(found[i]));
    log_collector collect(&m.lines);
    m.reason = unmountable_reason(m.type, m.encrypted, m.detected, m.luks, m.probe_failed);
    if (!valid_fs_id(m.detected.c_str(), m.uuid.c_str())) {
      INFO("%s: invalid UUID: %s", var_text("diskIdent.%i", m.slot).c_str(),
           printable(m.uuid.c_str()).c_str());
      m.uuid.clear();
    }
    if (m.reason) continue;
    put_var("diskUUID.%i=%s", m.slot, m.uuid.c_str());
    set_disk_fs_status(m.slot, "Mounting");
    m.xfs = xfs_mount_of(m.slot, m.dir);
  }
  auto mounted = run_side_by_side(mounts.size(), side_by_side_width(), [&](size_t i) {
    side_mount &m = mounts[i];
    if (m.reason) return;
    shcmd("mkdir -m 0666 -p '%s'", shell_quote(m.dir.c_str()));
    run_xfs_mount(m.xfs);
    if (m.xfs.rc != 0) shcmd("rmdir '%s'", shell_quote(m.dir.c_str()));
  });
  for (size_t i = 0; i < mounts.size(); i++) append_lines(mounts[i].lines, std::move(mounted[i]));
}

// The slot's mount, done side by side before: its lines and its outcome, published.
void finish_side_mount(side_mount &m) {
  emit_collected(m.lines);
  if (!m.reason) {
    if (m.xfs.rc == 0)
      put_xfs_mount(m.slot, m.xfs);
    else
      m.reason = "wrong or no file system";
  }
  put_diskFsStatus(m.slot, m.reason);
  pool_facts_changed();
}

}  // namespace

int mount_disks() {
  set_progress("Mounting disks...");
  uint64_t mask = 0;
  std::vector<int> order;
  for (int slot = 0; slot < flash_first; slot++) {
    if (!is_fs_slot(slot)) continue;
    if (is_array_slot(slot)) {
      std::string status = NEED_TEXT("rdevStatus.%i", slot);
      if (status == "DISK_NP") continue;
      mask |= uint64_t{1} << slot;
      if (status != "DISK_NEW") order.push_back(slot);
    } else if (!is_pool_slot(slot) ||
               parse_number<int>(NEED_VAR("diskNumDevices.%i", slot)).value_or(0) != 0) {
      order.push_back(slot);
    }
  }
  std::vector<side_mount> side;
  for (int slot : order)
    if (mounts_side_by_side(slot)) side.push_back({slot, {}, {}, 0, {}, {}, 0, false, nullptr, {}, {}});
  mount_side_by_side(side);
  // Every volume's outcome in slot order; the others mount now, one after another.
  size_t next = 0;
  for (int slot : order) {
    if (next < side.size() && side[next].slot == slot)
      finish_side_mount(side[next++]);
    else
      mount_disk(slot);
  }
  put_var("slot_mask=%" PRIu64, mask);
  // zfs datasets are mounted with their pool, each under its volume's mount point only.
  // What mounting wrote (a replayed log, a grown file system) is made durable on the
  // volumes that were mounted, side by side; a global sync would also wait for every other
  // file system of the machine.
  std::vector<std::string> mounted;
  for (int slot : order)
    if (var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Mounted"))
      mounted.push_back(disk_mountdir(slot));
  auto synced = run_side_by_side(mounted.size(), side_by_side_width(), [&](size_t i) {
    if (!sync_file_system(mounted[i].c_str())) ERR("syncfs: %s", mounted[i].c_str());
  });
  for (auto &lines : synced) emit_collected(lines);
  return 0;
}

namespace {

// A zfs pool whose dataset was unmounted outside the daemon: its pool is still imported, and
// one left imported past the stop would hold its disks and fail the next start's import.
bool imported_unmounted_outside(int slot) {
  return fs_type_names(NEED_VAR("diskFsType.%i", slot), fs_id::zfs) &&
         NEED_TEXT("diskFsStatus.%i", slot) == std::string("Unmountable: ") + unmounted_outside_reason;
}

}  // namespace

int unmount_disks() {
  set_progress("Unmounting disks...");
  int rc = 0;
  std::vector<int> order;
  for (int slot = 0; slot < flash_first; slot++)
    if (is_fs_slot(slot) && (strcmp(NEED_VAR("diskFsStatus.%i", slot), "Mounted") == 0 ||
                             imported_unmounted_outside(slot)))
      order.push_back(slot);
  // umount side by side; a zfs pool is exported by its engine, one after another.
  struct side_unmount {
    int slot;
    std::string dir;
    int rc = 0;
  };
  // What a replace that ended since the pool's mount made of its new disks is saved while the
  // file system can still tell.
  for (int slot : order)
    if (is_pool_slot(slot) && fs_type_names(NEED_VAR("diskFsType.%i", slot), fs_id::btrfs))
      record_replacements_btrfs(slot, disk_mountdir(slot).c_str());
  std::vector<side_unmount> side;
  for (int slot : order)
    if (!fs_type_names(NEED_VAR("diskFsType.%i", slot), fs_id::zfs))
      side.push_back({slot, disk_mountdir(slot)});
  auto lines = run_side_by_side(side.size(), side_by_side_width(), [&](size_t i) {
    side[i].rc = unmount_dir(side[i].dir);
    if (side[i].rc == 0) shcmd("rmdir '%s'", shell_quote(side[i].dir.c_str()));
  });
  size_t next = 0;
  for (int slot : order) {
    int result;
    if (next < side.size() && side[next].slot == slot) {
      emit_collected(lines[next]);
      result = side[next++].rc;
      pool_facts_changed();
      if (result == 0) put_var("diskFsStatus.%i=-", slot);
    } else {
      result = unmount_disk(slot);
    }
    if (result != 0) rc = -1;
  }
  put_var("slot_mask=0");
  return rc;
}

int get_fs_sizes(const char *path, uint64_t *size, uint64_t *free, uint64_t *used) {
  struct statvfs st;
  if (statvfs(path, &st) < 0) {
    ERR("statfs: %s", path);
    *size = *free = *used = 0;
    return -1;
  }
  // f_bsize, not f_frsize: the figures the web GUI has always shown.
  uint64_t bsize = st.f_bsize;
  *size = (uint64_t{st.f_blocks} * bsize) >> 10;
  *free = (uint64_t{st.f_bavail} * bsize) >> 10;
  *used = ((uint64_t{st.f_blocks} - st.f_bfree) * bsize) >> 10;
  DBG("%s: bsize %llu frsize %llu blocks %llu bfree %llu bavail %llu", path,
      static_cast<unsigned long long>(st.f_bsize), static_cast<unsigned long long>(st.f_frsize),
      static_cast<unsigned long long>(st.f_blocks), static_cast<unsigned long long>(st.f_bfree),
      static_cast<unsigned long long>(st.f_bavail));
  return 0;
}

void get_diskFsSizes(int slot) {
  std::string dir = disk_mountdir(slot);
  uint64_t size = 0, free = 0, used = 0;
  if (fs_type_names(NEED_VAR("diskFsType.%i", slot), fs_id::zfs)) {
    // The tool's figures, read again only when statvfs shows a change.
    if (!pool_sizes_zfs(slot, dir, &size, &free, &used)) return;
  } else {
    get_fs_sizes(dir.c_str(), &size, &free, &used);
  }
  put_sizes("diskFs", slot, size, free, used);
}

void get_shareFsSizes(int share) {
  std::string path = std::string(user_dir) + "/" + NEED_VAR("shareName.%i", share);
  uint64_t size = 0, free = 0, used = 0;
  get_fs_sizes(path.c_str(), &size, &free, &used);
  // A share spans volumes: it has no size of its own.
  put_sizes("share", share, 0, free, used);
}

bool array_protected() { return parse_number<int>(NEED_VAR("mdNumInvalid")).value_or(0) < 2; }

bool pool_protected(int slot) {
  return parse_number<int>(NEED_VAR("diskNumDevices.%i", slot)).value_or(0) > 1;
}

std::string malloc_share_locations(const char *path) {
  std::string text(locations_max, '\0');
  ssize_t n = getxattr(path, locations_attr, text.data(), locations_max);
  if (n < 0) {
    ERR("getxattr: %s", path);
    n = 0;
  } else if (n > static_cast<ssize_t>(locations_max - 1)) {
    ERR_AS("share_luks_status", "locations too long!");
    n = locations_max - 1;
  }
  text.resize(static_cast<size_t>(n));
  // the attribute may carry its own terminator
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

int luks_status_of_locations(const char *path, const std::string &locations, bool *protect) {
  *protect = true;
  int result = -1;
  int previous = 0;
  bool first = true;
  for (size_t at = 0; at < locations.size();) {
    size_t comma = locations.find(',', at);
    std::string name =
        locations.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? locations.size() : comma + 1;
    int slot;
    if (!find_disk_idx(name.c_str(), &slot)) {
      INFO("*** bug: %d %s %s", previous, path, locations.c_str());
      return -1;
    }
    if ((is_data_slot(slot) && !array_protected()) || (is_pool_slot(slot) && !pool_protected(slot)))
      *protect = false;
    int state = parse_number<int>(NEED_VAR("diskLuksState.%i", slot)).value_or(0);
    if (first)
      result = state;
    else if (state != result)
      result = 2;
    first = false;
    previous = slot;
  }
  return result;
}

int share_luks_status(int share, const char *path, bool *protect, bool *exclusive) {
  struct stat st;
  *exclusive = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  std::string locations =
      *exclusive ? NEED_TEXT("shareCachePool.%i", share) : malloc_share_locations(path);
  return luks_status_of_locations(path, locations, protect);
}

void get_filesystem_status() { get_filesystem_status_in(mount_table()); }

void get_filesystem_status_in(const std::string &mounts) {
  std::string mask;
  int mounted = 0, unmountable = 0;
  pool_facts_refresh_begin();
  uint64_t slot_mask = parse_number<uint64_t>(NEED_VAR("slot_mask")).value_or(0);
  for (int slot = 0; slot < flash_first; slot++) {
    if (!is_fs_slot(slot)) continue;
    // A zfs pool whose dataset was unmounted so is still imported: unmount_disks exports it
    // at the stop all the same (imported_unmounted_outside).
    if (strcmp(NEED_VAR("diskFsStatus.%i", slot), "Mounted") == 0 && !mounts.empty() &&
        mounted_type_in(mounts, disk_mountdir(slot).c_str()).empty()) {
      // Its mount point is left empty and removed, so nothing written there lands on the
      // root file system in place of the volume.
      std::string dir = disk_mountdir(slot);
      INFO("%s: %s is no longer mounted: unmounted outside the daemon",
           NEED_TEXT("diskIdent.%i", slot).c_str(), dir.c_str());
      put_var("diskFsStatus.%i=Unmountable: %s", slot, unmounted_outside_reason);
      put_var("diskFsSize.%i=0", slot);
      put_var("diskFsFree.%i=0", slot);
      put_var("diskFsUsed.%i=0", slot);
      rmdir(dir.c_str());
      pool_facts_changed();
    }
    if (strcmp(NEED_VAR("diskFsStatus.%i", slot), "Mounted") == 0) {
      mounted++;
      get_diskFsSizes(slot);
      std::string type = NEED_TEXT("diskFsType.%i", slot), dir = disk_mountdir(slot);
      bool btrfs = fs_type_names(type, fs_id::btrfs);
      // The profile a balance left, from sysfs where the kernel shows it.
      if (is_pool_slot(slot) && btrfs)
        apply_profile_btrfs(slot, NEED_TEXT("diskIdent.%i", slot).c_str(),
                            pool_profile_btrfs(slot, dir));
      // A job shown is followed until it ends.
      if (is_pool_slot(slot) && btrfs && !var_text("diskFsJob.%i", slot).empty()) {
        const char *job = nullptr;
        int percent = 0;
        if (pool_job_btrfs(slot, dir, &job, &percent)) {
          if (!job) {
            INFO("%s: btrfs %s ended", NEED_TEXT("diskIdent.%i", slot).c_str(),
                 var_text("diskFsJob.%i", slot).c_str());
            record_replacements_btrfs(slot, dir.c_str());
          }
          put_job(slot, job, percent);
        }
      }
      // A btrfs pool that still lists a missing member runs without redundancy.
      bool protect = is_array_slot(slot) ? array_protected()
                     : is_pool_slot(slot)
                         ? pool_protected(slot) && !(btrfs && pool_degraded_btrfs(slot, dir))
                         : false;
      // A resilvering pool is not protected until the resilver is done.
      if (protect && is_pool_slot(slot) && fs_type_names(type, fs_id::zfs))
        protect = !pool_resilvering_zfs(slot);
      put_var("diskFsColor.%i=%s", slot, protect ? "green-on" : "yellow-on");
      continue;
    }
    if (is_array_slot(slot) && slot < 64 && (slot_mask >> slot & 1) &&
        strcmp(NEED_VAR("diskFsStatus.%i", slot), "-") == 0 &&
        strcmp(NEED_VAR("rdevStatus.%i", slot), "DISK_OK") == 0)
      put_var("diskFsStatus.%i=Unmountable", slot);
    const char *status = NEED_VAR("diskFsStatus.%i", slot);
    if (std::string_view(status).starts_with("Unmountable")) {
      unmountable++;
      if (offered_for_format(status)) {
        if (!mask.empty()) mask += ',';
        mask += std::to_string(slot);
      }
    }
    put_var("diskFsColor.%i=grey-off", slot);
  }
  put_var("fsUnmountableMask=%s", mask.c_str());
  put_var("fsNumMounted=%d", mounted);
  put_var("fsNumUnmountable=%d", unmountable);

  if (flash_count > 0) {
    get_diskFsSizes(flash_first);
    put_var("diskFsColor.%i=yellow-on", flash_first);
  }
  list_user_shares();
}
