// Local users: the accounts that may reach SMB shares.
//
// Accounts are made, described, re-passworded and removed with the system's own tools on
// /etc and with samba's password tool; every change is copied to /boot/config so that it
// survives a reboot, and a removed user leaves every share's access lists.
#pragma once

#include <string>

// Rebuilds the user list in var (userCount; userName.<n>, userDesc.<n>, userPasswd.<n>)
// from the account files: root and the accounts from uid 1000 on, in file order.
void read_users();
// The same from other account files.
void read_users_from(const char *passwd_path, const char *shadow_path);

// 1 when a listed user has that name; *idx is its index, or userCount when none.
int user_idx(const char *name, int *idx = nullptr);
// 1 for 1 to 40 characters, each a lower-case letter, digit, "-" or "_", the first no "-".
int valid_user_name(const char *name);
// Sets the system and samba password of `name` from Base64 text; an empty password
// removes both. The password reaches the tools only on their standard input. 0; -1 (logged,
// nothing run) for a password holding a line break or NUL.
int set_user_password(const char *name, const char *encoded);
// Removes every entry equal to `name` from the comma-separated list. The number removed.
int remove_from_list(std::string &list, const char *name);
// Removes `name` from the read and write lists of the boot device, every volume and
// every user share, saving each settings file that changed.
void purge_user(const char *name);

int cmdUserEdit(const char *value);

// What cmdUserEdit does, decided from the facts alone: the account tools run only for a
// valid name, in the state the action needs (new, existing, never root to delete), with a
// confirmed password that fits a line.
enum class user_edit { refuse, add, describe, change_password, remove, reload };
struct user_edit_facts {
  const char *action = "";  // the posted value: "Add", "Apply", "Change", "Delete", another
  bool name_valid = false;
  bool exists = false;
  bool root = false;
  bool confirmed = false;  // the confirmation matches (Change: or none was posted)
  bool password_fits = false;
};
struct user_edit_decision {
  user_edit what = user_edit::refuse;
  const char *refusal = nullptr;  // the log line of a refusal
  bool reload = false;            // the account files are copied and reloaded after
};
user_edit_decision decide_user_edit(const user_edit_facts &f);
int cmdUserAdd(const char *value);
int cmdUserApply(const char *value);
int cmdUserChange(const char *value);
int cmdUserDelete(const char *value);
