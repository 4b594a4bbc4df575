// User shares: the top-level directories of the union file system at /mnt/user, each with
// its settings file "/boot/config/shares/<name>.cfg".
//
// The share table in var (shareCount; shareName.<n>, shareNameOrig.<n> and every key of
// the share file as key.<n>) is rebuilt from /mnt/user by every status refresh. The
// commands here create, rename and delete shares through tierfs's control requests and
// keep each share's file in step: a share and its file appear and go together, and a
// failed request leaves both as they were. The union views /mnt/user0 and /mnt/user exist
// only while the array is started normally; the shuttle's cron file only while /mnt/user
// is mounted. Everything here runs with the state lock held.
#pragma once

#include <cstdint>
#include <string>

#include "state/config.h"

inline constexpr char shares_dir[] = "/boot/config/shares";
inline constexpr char shuttle_cron[] = "/boot/config/plugins/panora/shuttle.cron";

// The keys of a share's file, in file order, with the defaults of a missing file or key.
extern const config_table user_share_defaults;

// A name a user share may have: not empty, no leading blank, at most 40 bytes, none of
// " \ * < > |, not a reserved name, not a section samba keeps for itself (global, homes,
// printers, in any case); and one path component (no "/", no leading ".")
// without control characters, since it names a file and a directory the share table lists.
int valid_share_name(const char *name);
// A floor as stored: blanks removed, upper case ("2 gb" -> "2GB").
std::string normalise_floor(const char *floor);
// The union's disk mask: slot_mask limited to the include list and without the exclude
// list (an empty or unmatched list limits nothing).
uint64_t user_share_mask(uint64_t slot_mask, const char *include, const char *exclude);
// The cron file's text for a schedule and shuttle output redirection.
std::string shuttle_cron_text(const char *schedule, const char *output);

// shareName.<i> and shareNameOrig.<i> set to name, then the share's file loaded into
// index i with the table's defaults.
void get_user_share_config(const char *name, int i);
// Writes the share's file from key.<i> (posted plain keys first replace them; a new share,
// i >= shareCount, starts from the defaults). 0, or -errno with the old file kept.
int put_user_share_config(const char *name, int i);
// 1 when a share of that name is in the table (*idx its index), else 0 (*idx = shareCount).
int share_idx(const char *name, int *idx = nullptr);

// "Add Share", "Delete" or "Apply"; refused (-1, logged) while /mnt/user is not mounted.
// What cmdEditShare does, decided from the facts alone.
enum class share_edit { none, add, remove, apply };
// The edit a posted value asks for: "Add Share", "Delete", "Apply", or none.
share_edit share_edit_asked(const char *value);
struct share_edit_decision {
  share_edit what = share_edit::none;
  std::string refusal;   // the log line's text after "cmdEditShare: ", when refused
  bool restart = false;  // the services follow (the exports), whatever became of the edit
};
// Without a name there is nothing to act on; without the union the share table is empty,
// so every share looks new: an edit then would replace an existing share's settings with
// defaults, or remove it.
share_edit_decision decide_share_edit(const char *value, bool named, bool union_mounted);
int cmdEditShare(const char *value);
int cmdShareAdd(const char *value);
int cmdShareDelete(const char *value);
int cmdShareApply(const char *value);

// Mounts /mnt/user0 and /mnt/user after the volumes of a normal start. 0.
int mount_user();
// For a daemon restarted under a started array: takes over the views that are mounted
// (tierfs_mask as mount_user would set it) and, with mount_missing, mounts the ones a
// killed start did not reach. 0.
int adopt_user(int mount_missing);
// Unmounts both views; 0, or -1 while one is busy (the stop retries).
int unmount_user();

// 1 when `schedule` is five cron fields of digits and "*", "/", ",", "-" (blank separated).
int valid_cron_schedule(const char *schedule);
const char *shuttle_output();
// Writes the shuttle's cron file while /mnt/user is mounted, removes it otherwise, and
// has the crontab rebuilt.
void refresh_crontab();
// Saves share.cfg (tunables defaulted, floor normalised) and refreshes the cron file.
void put_share_settings();

// NFS file-system ids: counted up from shareNFSFsid (100 on a fresh system), never reused.
int assign_NFSFsid();
int get_disk_share_nfs_fsid(int slot);
int get_user_share_nfs_fsid(const char *name, int i);

// Gives an exported top directory an owner the users can write as: mode 0777 and
// nobody:users (or the domain's initial owner and group), unless a user owns it already.
// 0, or the failing step's result.
int set_ownership(const char *path);
// set_ownership of the share's directory /mnt/user/<name>, only when the name is a share
// name and the path is that directory itself (no link out of the union). -1 (logged) when
// it is not.
int set_share_ownership(const char *name);
// Makes a directory below /mnt for a service (docker, libvirt): 1 usable, 0 not.
int make_service_dir(const char *path);
