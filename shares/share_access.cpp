// Export settings commands. See share_access.h.
#include "shares/share_access.h"

#include <cstring>
#include <string>

#include "pools/pool_config.h"
#include "shares/exports.h"
#include "shares/services.h"
#include "shares/user_shares.h"
#include "state/config.h"
#include "state/var.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

// Posts both SMB access lists as the unindexed share values that put_user_share_config then saves;
// empty strings clear them.
void post_lists(const char *read, const char *write) {
  put_var("shareReadList=%s", read);
  put_var("shareWriteList=%s", write);
}

// Saves a volume slot's settings: disk.cfg for an array slot, the pool's owner for a pool.
void save_volume(int slot) {
  if (is_array_slot(slot))
    put_disk_settings();
  else
    put_pool_settings(slot);
}

// The share, disk or flash a command names: only one posted with it (a name refused in its
// list, or none, leaves the command nothing to act on: logged, nullptr).
const char *posted_share_name(const char *command) {
  // A null name makes each command return -1 before any setting changes and before any restart.
  const char *name = get_var("shareName");
  if (!name) INFO("%s: shareName not posted", command);
  return name;
}

// This runs after the restart: smbd drops the share's open connections, so clients reconnect under
// the new settings. The name is quoted for the single-quoted shell word.
void close_share(const char *name) { shcmd("smbcontrol smbd close-share '%s'", shell_quote(name)); }

}  // namespace

int changeShareSecurity(const char *) {
  const char *posted = posted_share_name("changeShareSecurity");
  if (!posted) return -1;
  std::string name = posted;
  int slot = -1, idx = -1;
  // "flash" is matched before any volume name, so the boot device's settings land in the flash*
  // values that put_flash saves.
  if (name == "flash") {
    if (const char *e = get_var("shareExport")) put_var("flashExport=%s", e);
    const char *sec = get_var("shareSecurity");
    // Only a change of security mode empties both access lists, so no user from the old mode
    // carries over; posting the same mode keeps them.
    if (sec && !var_is("flashSecurity", sec)) {
      put_var("flashSecurity=%s", sec);
      put_var("flashReadList=");
      put_var("flashWriteList=");
    }
    // Each share* key is put again bare, with no "=", once its flash* copy is made and before
    // put_flash saves.
    for (const char *k :
         {"shareExport", "shareSecurity", "shareCaseSensitive", "shareVolsizelimit"})
      put_var("%s", k);
    put_flash();
  } else if (find_disk_idx(name.c_str(), &slot) && is_fs_slot(slot)) {
    if (const char *v = get_var("shareExport")) put_var("diskExport.%i=%s", slot, v);
    if (const char *v = get_var("shareCaseSensitive")) put_var("diskCaseSensitive.%i=%s", slot, v);
    if (const char *v = get_var("shareVolsizelimit")) put_var("diskVolsizelimit.%i=%s", slot, v);
    const char *sec = get_var("shareSecurity");
    // The posted mode is compared with the slot's stored one: a different mode empties that slot's
    // read and write lists.
    if (sec && strcmp(sec, var_text("diskSecurity.%i", slot).c_str()) != 0) {
      put_var("diskSecurity.%i=%s", slot, sec);
      put_var("diskReadList.%i=", slot);
      put_var("diskWriteList.%i=", slot);
    }
    for (const char *k :
         {"shareExport", "shareSecurity", "shareCaseSensitive", "shareVolsizelimit"})
      put_var("%s", k);
    save_volume(slot);
  } else if (share_idx(name.c_str(), &idx)) {
    const char *sec = get_var("shareSecurity");
    if (sec && strcmp(sec, var_text("shareSecurity.%i", idx).c_str()) != 0) post_lists("", "");
    put_user_share_config(name.c_str(), idx);
  }
  // While a stop holds the services, restart_services leaves them down, and the stop's end
  // regenerates every configuration.
  restart_services();
  close_share(name.c_str());
  return 0;
}

int changeShareSecurityNFS(const char *) {
  const char *posted = posted_share_name("changeShareSecurityNFS");
  if (!posted) return -1;
  std::string name = posted;
  int slot = -1, idx = -1;
  // The boot device has no NFS settings: "flash" skips the volume lookup and is tried only as a
  // user share name.
  if (name != "flash" && find_disk_idx(name.c_str(), &slot) && is_fs_slot(slot)) {
    if (const char *v = get_var("shareExportNFS")) put_var("diskExportNFS.%i=%s", slot, v);
    if (const char *v = get_var("shareSecurityNFS")) put_var("diskSecurityNFS.%i=%s", slot, v);
    put_var("shareExportNFS");
    put_var("shareSecurityNFS");
    save_volume(slot);
  } else if (share_idx(name.c_str(), &idx)) {
    const char *sec = get_var("shareSecurityNFS");
    // A new NFS security mode empties the posted host list before the share's file is written.
    if (sec && strcmp(sec, var_text("shareSecurityNFS.%i", idx).c_str()) != 0)
      put_var("shareHostListNFS=");
    put_user_share_config(name.c_str(), idx);
  }
  restart_services();
  return 0;
}

int changeShareAccess(const char *) {
  const char *posted = posted_share_name("changeShareAccess");
  if (!posted) return -1;
  std::string name = posted;
  // Both lists are built once, before the branch, and each branch stores the same pair under its
  // own names.
  std::string read = malloc_user_list("read-only"), write = malloc_user_list("read-write");
  int slot = -1, idx = -1;
  if (name == "flash") {
    put_var("flashReadList=%s", read.c_str());
    put_var("flashWriteList=%s", write.c_str());
    put_flash();
  } else if (find_disk_idx(name.c_str(), &slot) && is_fs_slot(slot)) {
    put_var("diskReadList.%i=%s", slot, read.c_str());
    put_var("diskWriteList.%i=%s", slot, write.c_str());
    save_volume(slot);
  } else if (share_idx(name.c_str(), &idx)) {
    post_lists(read.c_str(), write.c_str());
    put_user_share_config(name.c_str(), idx);
  }
  restart_services();
  close_share(name.c_str());
  return 0;
}

int changeShareAccessNFS(const char *) {
  const char *posted = posted_share_name("changeShareAccessNFS");
  if (!posted) return -1;
  std::string name = posted;
  int slot = -1, idx = -1;
  if (name != "flash" && find_disk_idx(name.c_str(), &slot) && is_fs_slot(slot)) {
    // The host list is copied to the slot's indexed value, and then the posted key is put bare.
    put_var("diskHostListNFS.%i=%s", slot, NEED_VAR("shareHostListNFS"));
    put_var("shareHostListNFS");
    save_volume(slot);
  } else if (share_idx(name.c_str(), &idx)) {
    put_user_share_config(name.c_str(), idx);
  }
  // There is no close_share here: only SMB connections are dropped after a change.
  restart_services();
  return 0;
}
