// Local users. See users.h.
#include "shares/users.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "pools/pool_config.h"
#include "shares/exports.h"
#include "shares/services.h"
#include "shares/user_shares.h"
#include "state/config.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

// The password hash of every shadow entry; an unreadable file has none.
std::map<std::string, std::string> read_hashes(const char *shadow_path) {
  std::map<std::string, std::string> hashes;
  unique_file f(fopen(shadow_path, "re"));
  if (!f) return hashes;
  while (struct spwd *sp = fgetspent(f.get())) hashes[sp->sp_namp] = sp->sp_pwdp ? sp->sp_pwdp : "";
  return hashes;
}

// A password is set unless the hash is empty, a one-character marker ("*", "!"), or the
// hash of the empty password.
bool has_password(const std::map<std::string, std::string> &hashes, const char *name) {
  auto it = hashes.find(name);
  if (it == hashes.end() || it->second.size() <= 1) return false;
  const char *result = crypt("", it->second.c_str());
  return !result || it->second != result;
}

}  // namespace

void read_users_from(const char *passwd_path, const char *shadow_path) {
  int n = 0;
  if (unique_file f{fopen(passwd_path, "re")}) {
    std::map<std::string, std::string> hashes = read_hashes(shadow_path);
    while (struct passwd *pw = fgetpwent(f.get())) {
      if (pw->pw_uid != 0 && pw->pw_uid < 1000) continue;
      put_var("userName.%i=%s", n, pw->pw_name);
      put_var("userDesc.%i=%s", n, pw->pw_gecos ? pw->pw_gecos : "");
      put_var("userPasswd.%i=%s", n, has_password(hashes, pw->pw_name) ? "yes" : "no");
      n++;
    }
  }
  put_var("userCount=%d", n);
}

void read_users() { read_users_from("/etc/passwd", "/etc/shadow"); }

namespace {

constexpr const char *passwd_copy_cmd =
    "cp /etc/passwd /etc/shadow /var/lib/samba/private/smbpasswd /boot/config";

// Overwrites a buffer that held a password; the compiler may not drop the writes.
void wipe(std::string &s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

std::string decode_password(const char *encoded) {
  size_t len = strlen(encoded);
  std::string plain(len / 4 * 3 + 4, '\0');
  size_t n = base64_decode(reinterpret_cast<unsigned char *>(plain.data()), encoded, len);
  std::string out(plain.data(), n);
  wipe(plain);
  return out;
}

// A password goes to chpasswd and smbpasswd as lines: a line break or NUL in it would end
// it early and give the tools lines of its own (another user's "name:password").
bool fits_line(const std::string &password) {
  return password.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

bool password_fits_line(const char *encoded) {
  std::string password = decode_password(encoded);
  bool fits = fits_line(password);
  wipe(password);
  return fits;
}

constexpr const char *password_refused = "Invalid password: a line break or NUL";

// The GUI encodes both password fields the same way: equal text, equal passwords.
bool same_posted(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

void copy_and_reload() {
  shcmd("%s", passwd_copy_cmd);
  read_users();
}

void save_list_change(int slot) { put_pool_settings(slot); }

std::string key_of(const char *prefix, int idx) {
  return std::string(prefix) + "." + std::to_string(idx);
}

// Removes the name from the list variable; the number removed.
int purge_var(const char *key, const char *name) {
  const char *value = get_var("%s", key);
  if (!value || !*value) return 0;
  std::string list = value;
  int n = remove_from_list(list, name);
  if (n) put_var("%s=%s", key, list.c_str());
  return n;
}

}  // namespace

int user_idx(const char *name, int *idx) {
  int count = get_var_int("userCount");
  int i = 0;
  for (; i < count; i++) {
    const char *n = get_var("userName.%i", i);
    if (n && strcmp(n, name) == 0) break;
  }
  if (idx) *idx = i;
  return i < count;
}

int valid_user_name(const char *name) {
  size_t len = strlen(name);
  // A leading "-" would make the name an option of the account tools.
  if (len < 1 || len > 40 || name[0] == '-') return 0;
  for (const char *p = name; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_')) return 0;
  return 1;
}

int set_user_password(const char *name, const char *encoded) {
  std::string password = decode_password(encoded);
  if (!fits_line(password)) {
    wipe(password);
    INFO("%s", password_refused);
    return -1;
  }
  std::string n = name;
  if (!password.empty()) {
    // chpasswd takes "name:password" lines, smbpasswd -s the new password twice: both on
    // standard input, so the password is in no argument list and no log line.
    std::string input = n + ":" + password + "\n";
    char *chpasswd[] = {const_cast<char *>("/usr/sbin/chpasswd"), nullptr};
    INFO("shcmd (%d): chpasswd (password on standard input)", next_command_number());
    run_with_input(chpasswd, input.data(), input.size());
    wipe(input);
    input = password + "\n" + password + "\n";
    char *smbpasswd[] = {const_cast<char *>("/usr/bin/smbpasswd"),
                         const_cast<char *>("-L"),
                         const_cast<char *>("-s"),
                         const_cast<char *>("-a"),
                         n.data(),
                         nullptr};
    INFO("shcmd (%d): smbpasswd -L -s -a '%s' (password on standard input)", next_command_number(),
         shell_quote(name));
    run_with_input(smbpasswd, input.data(), input.size());
    wipe(input);
  } else {
    shcmd_test("smbpasswd -L -s -a -n '%s'", shell_quote(name));
    shcmd_test("passwd -d '%s'", shell_quote(name));
  }
  wipe(password);
  if (strcmp(name, "root") == 0) shcmd("/usr/bin/rm -f /var/lib/php/*");
  return 0;
}

int remove_from_list(std::string &list, const char *name) {
  std::string kept;
  int removed = 0;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    size_t end = comma == std::string::npos ? list.size() : comma;
    std::string_view entry(list.data() + start, end - start);
    if (entry == name) {
      removed++;
    } else {
      if (!first) kept += ',';
      kept.append(entry);
      first = false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (removed) list = kept;
  return removed;
}

void purge_user(const char *name) {
  if (purge_var("flashReadList", name) + purge_var("flashWriteList", name)) put_flash();
  bool disks_changed = false;
  for (int slot = 0; slot < MAX_ARRAYSZ && slot < slot_count; slot++) {
    if (!is_fs_slot(slot)) continue;
    if (purge_var(key_of("diskReadList", slot).c_str(), name) +
        purge_var(key_of("diskWriteList", slot).c_str(), name))
      disks_changed = true;
  }
  if (disks_changed) put_disk_settings();
  for (int slot = pool_first; slot < pool_first + pool_count; slot++) {
    if (purge_var(key_of("diskReadList", slot).c_str(), name) +
        purge_var(key_of("diskWriteList", slot).c_str(), name))
      save_list_change(slot);
  }
  int shares = get_var_int("shareCount");
  for (int i = 0; i < shares; i++) {
    if (purge_var(key_of("shareReadList", i).c_str(), name) +
        purge_var(key_of("shareWriteList", i).c_str(), name)) {
      // The name becomes the file's path: only a share's own name may.
      std::string share = var_text("shareName.%i", i);
      if (valid_share_name(share.c_str()))
        put_user_share_config(share.c_str(), i);
      else
        INFO("purge_user: not a share name, file left alone: %s", share.c_str());
    }
  }
}

namespace {

// The posted fields a user command needs: each missing one is logged, and the command is
// refused. A client's omission never ends the daemon.
bool posted_fields(const char *value, std::initializer_list<const char *> keys) {
  bool all = true;
  for (const char *key : keys) {
    if (get_var("%s", key)) continue;
    INFO("cmdUserEdit: %s: %s not posted", value, key);
    all = false;
  }
  return all;
}

void forget_user_fields() {
  put_var("userName");
  put_var("userDesc");
  put_var("userPassword");
  put_var("userPasswordConf");
}

}  // namespace

user_edit_decision decide_user_edit(const user_edit_facts &f) {
  const char *invalid = "Invalid user name";
  auto refuse = [](const char *why, bool reload = false) {
    return user_edit_decision{user_edit::refuse, why, reload};
  };
  auto go = [](user_edit what) { return user_edit_decision{what, nullptr, true}; };
  if (strcmp(f.action, "Add") == 0) {
    if (!f.name_valid) return refuse(invalid);
    if (!f.confirmed) return refuse("Error password confirmation");
    if (f.exists) return refuse("User already exists");
    if (!f.password_fits) return refuse(password_refused);
    return go(user_edit::add);
  }
  if (strcmp(f.action, "Apply") == 0)
    return f.name_valid ? go(user_edit::describe) : refuse(invalid, true);
  if (strcmp(f.action, "Change") == 0) {
    if (!f.confirmed) return refuse("Error password confirmation");
    if (!f.name_valid || !f.exists) return refuse(invalid);
    if (!f.password_fits) return refuse(password_refused);
    return go(user_edit::change_password);
  }
  if (strcmp(f.action, "Delete") == 0) {
    // A name that is no account of ours (root, a system account, a stray word) is left
    // alone: the tools would otherwise act on whatever it names.
    if (!f.name_valid || !f.exists || f.root) return refuse(invalid);
    return go(user_edit::remove);
  }
  return go(user_edit::reload);
}

int cmdUserEdit(const char *value) {
  bool add = strcmp(value, "Add") == 0;
  if (!posted_fields(value, {"userName"}) ||
      (add && !posted_fields(value, {"userDesc", "userPassword", "userPasswordConf"})) ||
      (strcmp(value, "Apply") == 0 && !posted_fields(value, {"userDesc"})) ||
      (strcmp(value, "Change") == 0 && !posted_fields(value, {"userPassword"}))) {
    forget_user_fields();
    return 0;
  }
  const char *name = NEED_VAR("userName");
  user_edit_facts f;
  f.action = value;
  f.name_valid = valid_user_name(name);
  f.exists = f.name_valid && user_idx(name);
  f.root = strcmp(name, "root") == 0;
  const char *password = get_var("userPassword");
  const char *conf = get_var("userPasswordConf");
  if (add)
    f.confirmed = same_posted(NEED_VAR("userPassword"), NEED_VAR("userPasswordConf"));
  else
    f.confirmed = !conf || (password && strcmp(conf, password) == 0);
  f.password_fits = password && password_fits_line(password);
  user_edit_decision d = decide_user_edit(f);
  if (d.refusal) INFO("%s", d.refusal);
  switch (d.what) {
    case user_edit::refuse:
    case user_edit::reload: break;
    case user_edit::add:
      // useradd refuses what the system cannot take (Debian's stops at 32 characters):
      // then there is no account to give a password to.
      if (shcmd("useradd -g users -d / -s /bin/false -c '%s' '%s'",
                shell_quote(NEED_VAR("userDesc")), shell_quote(name)) != 0)
        INFO("User not added: %s", name);
      else
        set_user_password(name, password);
      restart_services();
      break;
    case user_edit::describe:
      shcmd("usermod -c '%s' '%s'", shell_quote(NEED_VAR("userDesc")), shell_quote(name));
      break;
    case user_edit::change_password: set_user_password(name, password); break;
    case user_edit::remove:
      shcmd("smbpasswd -x '%s'", shell_quote(name));
      shcmd("userdel '%s'", shell_quote(name));
      purge_user(name);
      restart_services();
      break;
  }
  if (d.reload) copy_and_reload();
  // The posted password fields are wiped before they go.
  for (const char *key : {"userPassword", "userPasswordConf"}) {
    if (const char *v = get_var("%s", key)) explicit_bzero(const_cast<char *>(v), strlen(v));
  }
  forget_user_fields();
  return 0;
}

int cmdUserAdd(const char *) { return cmdUserEdit("Add"); }
int cmdUserApply(const char *) { return cmdUserEdit("Apply"); }
int cmdUserChange(const char *) { return cmdUserEdit("Change"); }
int cmdUserDelete(const char *) { return cmdUserEdit("Delete"); }
