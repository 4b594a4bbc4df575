// Disk encryption. See luks.h.
//
// cryptsetup's exit statuses become state codes: for luksOpen 0 and 5 (the mapping exists
// already) mean open, 1 means not open, 2 a wrong key; for luksClose and luksFormat the
// state is simply the status + 1. The passphrase is decoded only for the moment a command
// runs, written into a pipe that becomes the tool's standard input and wiped afterwards:
// it is in no command line (which any local user can read in /proc while the tool runs),
// in no log line and in no variable but luksKey itself.
#include "devices/luks.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "state/var.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"

namespace {

constexpr const char *cryptsetup = "/usr/sbin/cryptsetup";
constexpr const char *mapper_prefix = "mapper/";
constexpr size_t mapper_prefix_len = 7;

constexpr const char *status_texts[] = {
    "Volume not encrypted", "Encrypted volume present", "Missing encryption key",
    "Wrong encryption key", "LUKS error 3",             "LUKS error 4",
    "LUKS error 5",
};


// Overwrites a buffer that held key material; the compiler may not drop the writes.
void wipe(void *p, size_t n) { explicit_bzero(p, n); }

const char *disk_name(int slot) { return NEED_VAR("diskName.%i", slot); }

void put_luks_state(int slot, int state) { put_var("diskLuksState.%i=%d", slot, state); }

}  // namespace

size_t luks_passphrase_room(size_t encoded_len) { return encoded_len / 4 * 3 + 1; }

size_t luks_passphrase_input(unsigned char *out, const char *encoded) {
  base64_decode(out, encoded, strlen(encoded));
  // cryptsetup reads a passphrase from a pipe up to the end of its line.
  size_t len = strlen(reinterpret_cast<const char *>(out));
  out[len] = '\n';
  return len + 1;
}

int luks_key_type() {
  const char *key = get_var("luksKey");
  if (key && *key) return 0;
  const char *file = get_var("luksKeyfile");
  if (file && *file && stat_mode(file, S_IFREG)) return 1;
  return 2;
}

int shcmd_luks_key(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string command = vformat(fmt, ap);
  va_end(ap);

  switch (luks_key_type()) {
    case 0: {
      const char *encoded = get_var("luksKey");
      std::vector<unsigned char> input(luks_passphrase_room(strlen(encoded)));
      size_t len = luks_passphrase_input(input.data(), encoded);
      // The log shows the command under its own number; the quiet run takes the next. A
      // failure shows as shcmd would show it, since the quiet run says nothing.
      int n = next_command_number();
      INFO("shcmd (%d): %s", n, command.c_str());
      int rc = shcmd_test_input(input.data(), len, "%s", command.c_str());
      wipe(input.data(), input.size());
      if (rc > 0) INFO("shcmd (%d): exit status: %d", n, rc);
      return rc;
    }
    case 1: {
      const char *file = get_var("luksKeyfile");
      int rc = shcmd("%s --key-file='%s'", command.c_str(), shell_quote(file));
      put_var("luksKey");
      return rc;
    }
    default:
      return -1;
  }
}

int luks_retval(int is_luks) {
  if (!is_luks) return 0;
  if (luks_key_type() == 2) return 2;
  const char *progress = get_var("fsProgress");
  if (progress && strstr(progress, "Wrong encryption key")) return 3;
  return 1;
}

int device_luks_state(const char *name) {
  return luks_retval(shcmd_test("%s isLuks /dev/'%s' &> /dev/null", cryptsetup,
                                shell_quote(name)) == 0);
}

const char *luks_status_text(int state) {
  constexpr int count = static_cast<int>(sizeof status_texts / sizeof status_texts[0]);
  return state >= 0 && state < count ? status_texts[state] : "LUKS unknown error";
}

int disk_luksOpen(int slot) {
  std::string name = disk_name(slot);
  int state = device_luks_state(name.c_str());
  if (state != 0) {
    const char *quoted = shell_quote(name.c_str());
    int rc = shcmd_luks_key("%s luksOpen /dev/'%s' '%s' %s", cryptsetup, quoted, quoted,
                            is_pool_slot(slot) ? "--allow-discards" : "");
    if (rc == 0 || rc == 5)
      state = 1;
    else if (rc == 1)
      state = 0;
    else if (rc == -1)
      state = 2;
    else
      state = rc + 1;
  }
  put_luks_state(slot, state);
  put_var("diskNameMapped.%i=%s%s", slot, state == 1 ? mapper_prefix : "", name.c_str());
  return state;
}

int disk_luksClose(int slot) {
  const char *mapped = get_var("diskNameMapped.%i", slot);
  if (!mapped || strncmp(mapped, mapper_prefix, mapper_prefix_len) != 0) return 0;
  std::string name = mapped + mapper_prefix_len;
  int rc = shcmd("%s luksClose '%s'", cryptsetup, shell_quote(name.c_str()));
  if (rc == 0) put_var("diskNameMapped.%i=%s", slot, name.c_str());
  put_luks_state(slot, rc + 1);
  return rc + 1;
}

int disk_luksFormat(int slot) {
  if (disk_luksClose(slot) > 1) return -1;
  int rc = shcmd_luks_key("%s luksFormat /dev/'%s'", cryptsetup,
                          shell_quote(danger(disk_name(slot))));
  if (rc == 0) return disk_luksOpen(slot);
  // Without a key nothing ran: say so, as opening does, rather than "not encrypted".
  int state = rc == -1 ? 2 : rc + 1;
  put_luks_state(slot, state);
  return state;
}

int disk_luksErase(int slot) {
  if (disk_luksClose(slot) > 1) return -1;
  if (shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(danger(disk_name(slot)))) != 0)
    return 1;
  put_luks_state(slot, 0);
  return 0;
}

int put_diskNameMapped(int slot) {
  std::string name = disk_name(slot);
  std::string link = "/dev/mapper/" + name;
  int mapped = lstat_mode(link.c_str(), S_IFLNK);
  put_var("diskNameMapped.%i=%s%s", slot, mapped ? mapper_prefix : "", name.c_str());
  return mapped;
}

bool plain_cryptsetup_arguments(const char *value) {
  for (const char *p = value; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          strchr(" -_./:=,+@", c)))
      return false;
  }
  return true;
}

std::string boot_device_argument(const char *value) {
  const char *flash = NEED_VAR("flashDevice");
  std::string whole = std::string("/dev/") + flash;
  std::string part1 = whole + partition_suffix(flash);
  struct stat st_whole, st_part1;
  bool have_whole = stat(whole.c_str(), &st_whole) == 0 && S_ISBLK(st_whole.st_mode);
  bool have_part1 = stat(part1.c_str(), &st_part1) == 0 && S_ISBLK(st_part1.st_mode);

  // Whether a path, resolved from the working directory as the tool will resolve it, is
  // the boot device or its partition 1: by name, or as a node with the same numbers.
  auto is_boot = [&](const std::string &path) {
    char real[PATH_MAX];
    if (path.empty() || path.size() >= PATH_MAX || !realpath(path.c_str(), real)) return false;
    if (whole == real || part1 == real) return true;
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    return (have_whole && st.st_rdev == st_whole.st_rdev) ||
           (have_part1 && st.st_rdev == st_part1.st_rdev);
  };

  std::string_view rest(value);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string word(rest.substr(0, rest.find(' ')));
    rest.remove_prefix(word.size());
    // The word itself, an option's value after "=", and a short option's attached value
    // ("-d/dev/sda"): every way the tool could take the word as a path.
    if (is_boot(word)) return word;
    if (size_t eq = word.find('='); eq != std::string::npos && is_boot(word.substr(eq + 1)))
      return word;
    if (word.size() > 2 && word[0] == '-' && word[1] != '-' && is_boot(word.substr(2)))
      return word;
  }
  return {};
}

int cmdCryptsetup(const char *value) {
  if (!plain_cryptsetup_arguments(value)) {
    errno = EINVAL;
    ERR("cmdCryptsetup: argument list refused: it holds a shell metacharacter");
    return 0;
  }
  // The device named first is the target: never the boot device.
  if (const char *dev = text_after(value, "/dev/")) {
    std::string target(dev, strcspn(dev, " "));
    danger(target.c_str());
  }
  // Any other way of naming the boot device (a link to it, "/dev//sda", a path relative to
  // the working directory, a second device) refuses the command: the client's value is
  // wrong, the daemon is not.
  if (std::string named = boot_device_argument(value); !named.empty()) {
    INFO("cmdCryptsetup: argument list refused: %s names the boot device", named.c_str());
    return 0;
  }
  if (strstr(value, "luksOpen") || strstr(value, "luksFormat")) {
    if (luks_key_type() == 2)
      INFO("cmdCryptsetup: %s", luks_status_text(2));
    else
      shcmd_luks_key("%s %s", cryptsetup, value);
  } else {
    shcmd("%s %s", cryptsetup, value);
  }
  return 0;
}
