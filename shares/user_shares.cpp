// User shares. See user_shares.h.
//
// A share name is posted by a client and becomes a file name on the boot volume and a
// word on command lines. It reaches a command line only quoted, and only once
// valid_share_name has made sure it is one path component: "../disk" would otherwise name
// the array's disk.cfg.
#include "shares/user_shares.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pools/volume.h"
#include "shares/hooks.h"
#include "shares/tierfs.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/mounts.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

constexpr config_default user_share_table[] = {
    {"shareComment", ""},           {"shareInclude", ""},
    {"shareExclude", ""},           {"shareUseCache", "no"},
    {"shareCachePool", ""},         {"shareCachePool2", ""},
    {"shareCOW", "auto"},           {"shareAllocator", "highwater"},
    {"shareSplitLevel", ""},        {"shareFloor", "0"},
    {"shareExport", "-"},           {"shareCaseSensitive", "auto"},
    {"shareSecurity", "public"},    {"shareReadList", ""},
    {"shareWriteList", ""},         {"shareVolsizelimit", ""},
    {"shareExportNFS", "-"},        {"shareExportNFSFsid", "0"},
    {"shareSecurityNFS", "public"}, {"shareHostListNFS", ""},
};

constexpr size_t share_name_max = 40;
constexpr char default_shuttle_schedule[] = "40 3 * * *";
constexpr char plugin_dir[] = "/boot/config/plugins/panora";
constexpr char cronsync[] = "/usr/local/sbin/cronsync";
constexpr unsigned usable_dir = S_IFDIR | S_IRWXU;

std::string share_file(const char *name) { return std::string(shares_dir) + "/" + name + ".cfg"; }

bool is_dir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories of the boot volume the share code writes into; a fresh boot volume has
// none of them.
bool make_dirs(const char *path) {
  std::string dir = path;
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0777) < 0 && errno != EEXIST) {
      ERR("mkdir: %s", part.c_str());
      return false;
    }
  }
  return true;
}

bool all_digits(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The user's extra tierfs options from extra.cfg, or nothing when they hold more than
// option words.
std::string extra_options(const char *key) {
  const char *v = get_var("%s", key);
  if (!v) return "";
  if (!tierfs_extra_ok(v)) {
    INFO("%s: not option words, left out: %s", key, v);
    return "";
  }
  return v;
}

void remove_share_file(const char *name) { shcmd("rm '%s/%s.cfg'", shares_dir, shell_quote(name)); }

int add_share(const char *name) {
  int i;
  if (!valid_share_name(name) || share_idx(name, &i)) return 0;
  if (!make_dirs(shares_dir)) return -1;
  shcmd("rm -f '%s/%s.cfg'", shares_dir, shell_quote(name));
  if (put_user_share_config(name, i) < 0) return -1;
  if (tierfs_mk_share(name) < 0) {
    remove_share_file(name);
    return -1;
  }
  get_filesystem_status();
  shares_hooks.share_name_to_browser(name);
  return 0;
}

namespace {

// The mounted volume whose directory of the share holds anything, or "". The union spans the
// volumes mounted when it was; one mounted since (a disk that did not answer, probed again)
// may hold the share's files where the union cannot see them.
std::string volume_holding(const char *name) {
  for (int slot = 0; slot < flash_first; slot++) {
    if (!is_fs_slot(slot) || !var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Mounted"))
      continue;
    unique_dir d(opendir((disk_mountdir(slot) + "/" + name).c_str()));
    if (!d) continue;
    while (const dirent *e = readdir(d.get()))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        return var_text("diskIdent.%i", slot);
  }
  return "";
}

// A volume unmounted behind the daemon's back, or "": it holds a file system whose files,
// a share's among them, neither the union nor the daemon can see until it is mounted again.
std::string volume_out_of_sight() {
  const std::string outside = std::string("Unmountable: ") + unmounted_outside_reason;
  for (int slot = 0; slot < flash_first; slot++)
    if (is_fs_slot(slot) && var_text("diskFsStatus.%i", slot) == outside)
      return var_text("diskIdent.%i", slot);
  return "";
}

}  // namespace

int delete_share(const char *name) {
  // Only a share's own file may go: a name that is no share name names no such file.
  if (!valid_share_name(name)) return -1;
  if (std::string unseen = volume_out_of_sight(); !unseen.empty()) {
    INFO("delete_share: %s: %s is not mounted and may hold its files: not deleted", name,
         unseen.c_str());
    return -1;
  }
  if (tierfs_rm_share(name) < 0) return -1;
  // The union removed what it sees of the share, all of it empty; files it cannot see keep
  // the share and its settings.
  if (std::string holder = volume_holding(name); !holder.empty()) {
    INFO("delete_share: %s: %s holds its files: not deleted", name, holder.c_str());
    return -1;
  }
  remove_share_file(name);
  get_filesystem_status();
  return 0;
}

int apply_share(const char *name) {
  const char *posted_orig = get_var("shareNameOrig");
  int i;
  if (!posted_orig) INFO("cmdEditShare: Apply: shareNameOrig not posted");
  if (!posted_orig || !share_idx(posted_orig, &i)) return 0;
  std::string orig = posted_orig;
  // The old name becomes a path and a file name below as well.
  if (!valid_share_name(orig.c_str())) {
    INFO("cmdEditShare: Apply: not a share name: %s", orig.c_str());
    return 0;
  }
  if (orig == name) {
    if (put_user_share_config(name, i) < 0) return -1;
    return tierfs_del_share_info(name);
  }
  if (!valid_share_name(name) || share_idx(name)) return 0;
  // The new file is in place before tierfs knows the new name, so the share never runs
  // on defaults; a failed rename takes it away again and the old share keeps its own.
  if (put_user_share_config(name, i) < 0) return -1;
  if (tierfs_mv_share(orig.c_str(), name) < 0) {
    remove_share_file(name);
    return -1;
  }
  put_var("shareName.%i=%s", i, name);
  remove_share_file(orig.c_str());
  shares_hooks.share_name_to_browser(name);
  return 0;
}

// The directory just below /mnt/user in path (the share), or "".
std::string share_of_path(const std::string &path) {
  std::string prefix = std::string(user_mount) + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// Whether path or a directory above it, below /mnt, is a mount point.
bool mountpoint_on_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  while (path != "/mnt" && path.size() > 4) {
    if (shcmd_test("/bin/mountpoint -q '%s'", shell_quote(path.c_str())) == 0) return true;
    path.erase(path.rfind('/'));
  }
  return false;
}

// A service directory in a share that does not exist yet makes that share: no settings
// file left from an earlier share of the name may apply to it.
void new_share_in_path(const std::string &path) {
  std::string share = share_of_path(path);
  if (share.empty() || !valid_share_name(share.c_str())) return;
  std::string dir = std::string(user_mount) + "/" + share;
  if (stat_mode(dir.c_str(), usable_dir)) return;
  shcmd("rm -f '%s/%s.cfg'", shares_dir, shell_quote(share.c_str()));
  tierfs_del_share_info(share.c_str());
}

}  // namespace

const config_table user_share_defaults{user_share_table};

int valid_share_name(const char *name) {
  // samba's own sections: a share of such a name would set samba-wide defaults
  for (const char *special : {"global", "homes", "printers"})
    if (strcasecmp(name, special) == 0) return 0;
  size_t len = strlen(name);
  // A leading "." also keeps out "." and "..", and the share table never lists such a name:
  // a share made or renamed so would be out of the user's sight.
  if (len == 0 || len > share_name_max || name[0] == ' ' || name[0] == '.') return 0;
  for (const char *p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || strchr("\"\\*<>|/", c)) return 0;
  }
  return !is_reserved_name(name);
}

std::string normalise_floor(const char *floor) {
  std::string out;
  for (const char *p = floor; *p; p++)
    if (*p != ' ' && *p != '\t') out += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return out;
}

uint64_t user_share_mask(uint64_t slot_mask, const char *include, const char *exclude) {
  uint64_t mask = slot_mask;
  if (uint64_t in = disk_mask(include)) mask &= in;
  if (uint64_t out = disk_mask(exclude)) mask &= ~out;
  return mask;
}

std::string shuttle_cron_text(const char *schedule, const char *output) {
  // The schedule is one cron line's fields: nothing in it may start another line.
  std::string fields;
  for (const char *p = schedule; *p && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f; p++)
    fields += *p;
  return "# Generated shuttle schedule:\n" + fields + " /usr/local/sbin/shuttle start " + output +
         "\n\n";
}

void get_user_share_config(const char *name, int i) {
  put_var("shareName.%i=%s", i, name);
  put_var("shareNameOrig.%i=%s", i, name);
  get_config_idx(share_file(name).c_str(), user_share_defaults, i);
}

int put_user_share_config(const char *name, int i) {
  if (const char *floor = get_var("shareFloor")) {
    std::string normal = normalise_floor(floor);
    put_var("shareFloor=%s", normal.c_str());
  }
  if (i >= get_var_int("shareCount")) put_defaults_idx(user_share_defaults, i);
  if (!make_dirs(shares_dir)) return -EIO;
  return put_config_idx(share_file(name).c_str(), user_share_defaults, i);
}

int share_idx(const char *name, int *idx) {
  int count = get_var_int("shareCount");
  for (int i = 0; i < count; i++) {
    const char *n = get_var("shareName.%i", i);
    if (n && strcmp(n, name) == 0) {
      if (idx) *idx = i;
      return 1;
    }
  }
  if (idx) *idx = count;
  return 0;
}

share_edit share_edit_asked(const char *value) {
  if (strcmp(value, "Add Share") == 0) return share_edit::add;
  if (strcmp(value, "Delete") == 0) return share_edit::remove;
  if (strcmp(value, "Apply") == 0) return share_edit::apply;
  return share_edit::none;
}

share_edit_decision decide_share_edit(const char *value, bool named, bool union_mounted) {
  share_edit_decision d;
  if (!named) {
    d.refusal = "no shareName";
    return d;
  }
  d.restart = true;
  d.what = share_edit_asked(value);
  if (d.what != share_edit::none && !union_mounted) {
    d.what = share_edit::none;
    d.refusal = std::string(value) + ": user shares are not mounted";
  }
  return d;
}

int cmdEditShare(const char *value) {
  const char *posted = get_var("shareName");
  std::string name = posted ? posted : "";
  // The union is looked at only for an edit.
  bool mounted = posted && share_edit_asked(value) != share_edit::none &&
                 shcmd_test("/bin/mountpoint -q %s", user_mount) == 0;
  share_edit_decision d = decide_share_edit(value, posted != nullptr, mounted);
  int rc = d.refusal.empty() ? 0 : -1;
  if (!d.refusal.empty()) INFO("cmdEditShare: %s", d.refusal.c_str());
  switch (d.what) {
    case share_edit::none: break;
    case share_edit::add: rc = add_share(name.c_str()); break;
    case share_edit::remove: rc = delete_share(name.c_str()); break;
    case share_edit::apply: rc = apply_share(name.c_str()); break;
  }
  // Through a hook: the services build on the share table.
  if (d.restart) shares_hooks.restart_services();
  return rc;
}

int cmdShareAdd(const char *) { return cmdEditShare("Add Share"); }
int cmdShareDelete(const char *) { return cmdEditShare("Delete"); }
int cmdShareApply(const char *) { return cmdEditShare("Apply"); }

namespace {

uint64_t user_mask() {
  return user_share_mask(parse_number<uint64_t>(NEED_VAR("slot_mask")).value_or(0),
                         NEED_VAR("shareUserInclude"), NEED_VAR("shareUserExclude"));
}

// Mounts the views over the disks of `mask`: /mnt/user0 (when the mask has disks) unless
// `user0` says it is there, and /mnt/user unless `user` does.
void mount_views(uint64_t mask, bool user0, bool user) {
  std::string remember = var_is("shareNFSEnabled", "yes") ? NEED_VAR("fuse_remember") : "0";
  if (!all_digits(remember)) {
    INFO("fuse_remember: not a number, 330 taken: %s", remember.c_str());
    remember = "330";
  }
  if (mask != 0 && !user0) {
    shcmd("mkdir %s", user0_mount);
    shcmd("%s", tierfs_user0_line(mask, extra_options("tierfsExtra0").c_str()).c_str());
  }
  if (!user) {
    shcmd("mkdir %s", user_mount);
    shcmd(
        "%s",
        tierfs_user_line(mask | 1, remember.c_str(), extra_options("tierfsExtra").c_str()).c_str());
  }
}

}  // namespace

int mount_user() {
  if (!strchr(NEED_VAR("shareUser"), 'e') || !array_started() || is_dir(user_mount) ||
      is_dir(user0_mount)) {
    put_var("tierfs_mask=0");
  } else {
    uint64_t mask = user_mask();
    put_var("tierfs_mask=%" PRIu64, mask);
    mount_views(mask, false, false);
  }
  refresh_crontab();
  return 0;
}

int adopt_user(int mount_missing) {
  bool user = !mounted_type(user_mount).empty(), user0 = !mounted_type(user0_mount).empty();
  if (!user && !user0) {
    if (!mount_missing) {
      put_var("tierfs_mask=0");
      refresh_crontab();
      return 0;
    }
    // What a start killed before its views left: empty directories, which would keep
    // mount_user from mounting.
    rmdir(user0_mount);
    rmdir(user_mount);
    return mount_user();
  }
  uint64_t mask = user_mask();
  put_var("tierfs_mask=%" PRIu64, mask);
  INFO("user shares: %s%s%s mounted: taken over", user ? user_mount : "",
       user && user0 ? " and " : "", user0 ? user0_mount : "");
  if (mount_missing && strchr(NEED_VAR("shareUser"), 'e')) mount_views(mask, user0, user);
  refresh_crontab();
  return 0;
}

int unmount_user() {
  shcmd("/usr/sbin/zfs unmount -a");
  int rc = 0;
  for (const char *dir : {user0_mount, user_mount}) {
    if (!is_dir(dir)) continue;
    shcmd("umount %s", dir);
    if (shcmd("rmdir %s", dir) != 0) rc = -1;
  }
  put_var("shareCount=0");
  put_var("tierfs_mask=0");
  refresh_crontab();
  return rc;
}

int valid_cron_schedule(const char *schedule) {
  int fields = 0;
  for (const char *p = schedule; *p;) {
    if (*p == ' ' || *p == '\t') {
      p++;
      continue;
    }
    size_t n = strspn(p, "0123456789*/,-");
    if (n == 0) return 0;  // a character no field of numbers may hold
    fields++;
    p += n;
  }
  return fields == 5;
}

namespace {

// The schedule becomes a line of root's crontab, whoever stored it: anything but five
// fields of numbers keeps the saved schedule (or the default, when that is no better).
void keep_valid_schedule() {
  const char *schedule = get_var("shareShuttleSchedule");
  if (schedule && valid_cron_schedule(schedule)) return;
  std::string kept = stored_setting(share_cfg, share_defaults, "shareShuttleSchedule");
  if (!valid_cron_schedule(kept.c_str())) kept = default_shuttle_schedule;
  INFO("shareShuttleSchedule: not five cron fields, %s kept: %s", kept.c_str(), or_empty(schedule));
  put_var("shareShuttleSchedule=%s", kept.c_str());
}

}  // namespace

const char *shuttle_output() {
  return var_is("shareShuttleLogging", "yes") ? "|& logger -t move" : "&> /dev/null";
}

void refresh_crontab() {
  if (shcmd_test("/bin/mountpoint -q %s", user_mount) != 0) {
    shcmd("rm -f %s", shuttle_cron);
  } else if (make_dirs(plugin_dir)) {
    keep_valid_schedule();
    std::string text = shuttle_cron_text(NEED_VAR("shareShuttleSchedule"), shuttle_output());
    atomic_file out;
    if (int rc = out.open(shuttle_cron); rc < 0) {
      errno = -rc;
      ERR("fopen: %s", out.temp_path().c_str());
    } else {
      fputs(text.c_str(), out.file());
      out.commit(__func__);
    }
  }
  shcmd("%s", cronsync);
}

void put_share_settings() {
  keep_valid_schedule();
  chk_default("fuse_remember", "330");
  chk_default("fuse_directio", "auto");
  std::string floor = normalise_floor(NEED_VAR("shareCacheFloor"));
  put_var("shareCacheFloor=%s", floor.c_str());
  put_config(share_cfg, share_defaults);
  refresh_crontab();
}

int assign_NFSFsid() {
  int v = get_var_int("shareNFSFsid");
  if (v == 0) v = 100;
  put_var("shareNFSFsid=%d", v + 1);
  put_share_settings();
  return v;
}

int get_disk_share_nfs_fsid(int slot) {
  if (int v = get_var_int("diskExportNFSFsid.%i", slot)) return v;
  int v = assign_NFSFsid();
  put_var("diskExportNFSFsid.%i=%d", slot, v);
  put_disk_settings();
  return v;
}

int get_user_share_nfs_fsid(const char *name, int i) {
  if (int v = get_var_int("shareExportNFSFsid.%i", i)) return v;
  int v = assign_NFSFsid();
  put_var("shareExportNFSFsid.%i=%d", i, v);
  if (valid_share_name(name)) put_config_idx(share_file(name).c_str(), user_share_defaults, i);
  return v;
}

int set_ownership(const char *path) {
  struct stat st;
  if (int rc = stat(path, &st); rc != 0) return rc;
  std::string owner, group;
  if (!var_is("SECURITY", "ads")) {
    // A user's own directory in the users' group stays theirs.
    if (st.st_uid != 0 && st.st_gid == 100) return 0;
    owner = "nobody";
    group = "users";
  } else {
    if (st.st_uid != 0 && st.st_uid != 99 && st.st_gid != 0 && st.st_gid != 100) return 0;
    owner = NEED_VAR("shareInitialOwner");
    group = NEED_VAR("shareInitialGroup");
  }
  int rc = shcmd("chmod 0777 '%s'", shell_quote(path));
  if (rc == 0)
    rc = shcmd("chown '%s':'%s' '%s'", shell_quote(owner.c_str()), shell_quote(group.c_str()),
               shell_quote(path));
  return rc;
}

int set_share_ownership(const char *name) {
  std::string path = std::string(user_mount) + "/" + name;
  char real[PATH_MAX];
  // Only the share's own directory in the union: never where a name or a link leads.
  if (!valid_share_name(name) || !realpath(path.c_str(), real) || path != real) {
    INFO("set_ownership: not a share directory of %s, left alone: %s", user_mount, path.c_str());
    return -1;
  }
  return set_ownership(real);
}

int make_service_dir(const char *path) {
  std::string p = path;
  if (p != "/mnt" && p.compare(0, 5, "/mnt/") != 0) return 1;
  if (!mountpoint_on_path(p)) {
    INFO("no mountpoint along path: %s", path);
    return 0;
  }
  new_share_in_path(p);
  return shcmd_test("mkdir -p '%s'", shell_quote(path)) == 0 ? 1 : 0;
}
