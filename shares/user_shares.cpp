// The user-share table's settings and ids. See user_shares.h.
#include "shares/user_shares.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "state/var.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

constexpr config_default share_table[] = {
    {"shareComment", ""},         {"shareInclude", ""},          {"shareExclude", ""},
    {"shareUseCache", "no"},      {"shareCachePool", ""},        {"shareCachePool2", ""},
    {"shareCOW", "auto"},         {"shareAllocator", "highwater"}, {"shareSplitLevel", ""},
    {"shareFloor", "0"},          {"shareExport", "-"},          {"shareCaseSensitive", "auto"},
    {"shareSecurity", "public"},  {"shareReadList", ""},         {"shareWriteList", ""},
    {"shareVolsizelimit", ""},    {"shareExportNFS", "-"},       {"shareExportNFSFsid", "0"},
    {"shareSecurityNFS", "public"}, {"shareHostListNFS", ""},
};

std::string share_file(const char *name) { return std::string("/boot/config/shares/") + name + ".cfg"; }

}  // namespace

const config_table share_config_defaults = share_table;

int (*put_pool_settings_fn)(int slot) = nullptr;

int share_idx(const char *name, int *idx) {
  int count = get_var_int("shareCount");
  int i = 0;
  for (; i < count; i++) {
    const char *n = get_var("shareName.%i", i);
    if (n && strcmp(n, name) == 0) break;
  }
  if (idx) *idx = i;
  return i < count;
}

void put_user_share_config(const char *name, int idx) {
  if (const char *floor = get_var("shareFloor")) {
    std::string f = floor;
    put_var("shareFloor=%s", text_upper(strip_spaces(f.data())));
  }
  if (idx >= get_var_int("shareCount")) put_defaults_idx(share_config_defaults, idx);
  put_config_idx(share_file(name).c_str(), share_config_defaults, idx);
}

void put_share_settings() {
  chk_default("fuse_remember", "330");
  chk_default("fuse_directio", "auto");
  if (const char *floor = get_var("shareCacheFloor")) {
    std::string f = floor;
    put_var("shareCacheFloor=%s", text_upper(strip_spaces(f.data())));
  }
  put_config(share_cfg, share_defaults);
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

int get_user_share_nfs_fsid(const char *name, int idx) {
  if (int v = get_var_int("shareExportNFSFsid.%i", idx)) return v;
  int v = assign_NFSFsid();
  put_var("shareExportNFSFsid.%i=%d", idx, v);
  put_config_idx(share_file(name).c_str(), share_config_defaults, idx);
  return v;
}

int set_ownership(const char *path) {
  struct stat st;
  if (int rc = stat(path, &st); rc != 0) return rc;
  std::string owner, group;
  if (!var_is("SECURITY", "ads")) {
    if (st.st_uid != 0 && st.st_gid == 100) return 0;
    owner = "nobody";
    group = "users";
  } else {
    if (st.st_uid != 0 && st.st_uid != 99 && st.st_gid != 0 && st.st_gid != 100) return 0;
    const char *o = get_var("shareInitialOwner"), *g = get_var("shareInitialGroup");
    owner = o ? o : "";
    group = g ? g : "";
  }
  int rc = shcmd("chmod 0777 '%s'", shell_quote(path));
  if (rc == 0)
    rc = shcmd("chown '%s':'%s' '%s'", shell_quote(owner.c_str()), shell_quote(group.c_str()),
               shell_quote(path));
  return rc;
}

int make_service_dir(const char *path) {
  std::string p = path;
  if (p != "/mnt" && p.rfind("/mnt/", 0) != 0) return 1;
  bool mounted = false;
  for (std::string up = p; up.size() > 5 && up.rfind("/mnt/", 0) == 0;
       up = up.substr(0, up.rfind('/'))) {
    if (shcmd_test("/bin/mountpoint -q '%s'", shell_quote(up.c_str())) == 0) {
      mounted = true;
      break;
    }
  }
  if (!mounted) {
    INFO("no mountpoint along path: %s", path);
    return 0;
  }
  // A share that does not exist yet must not inherit the settings file of an earlier
  // share of its name.
  if (p.rfind("/mnt/user/", 0) == 0) {
    std::string share = p.substr(10);
    share = share.substr(0, share.find('/'));
    std::string dir = "/mnt/user/" + share;
    if (!share.empty() && !stat_mode(dir.c_str(), S_IFDIR | S_IRWXU))
      shcmd("rm -f '%s'", shell_quote(share_file(share.c_str()).c_str()));
  }
  return shcmd_test("mkdir -p '%s'", shell_quote(path)) == 0;
}
