// Disk encryption. See luks.h.
//
// cryptsetup's exit statuses become state codes: for luksOpen 0 and 5 (the mapping exists
// already) mean open, 1 means not open, 2 a wrong key; for luksClose and luksFormat the
// state is simply the status + 1. The passphrase is decoded only for the moment a command
// runs, written into a pipe that becomes the tool's standard input and wiped afterwards:
// it is in no command line (which any local user can read in /proc while the tool runs),
// in no log line and in no variable but luksKey itself.
#include "devices/luks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"
#include "util/worker.h"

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

// A path walked as the kernel walks it from the working directory, one name at a time. Every
// directory on the way (where a name or a link is looked up) must be one that no user but
// root can change: one that another user can write lets that user swap what the path names
// between the check and the tool's use of it.
struct walked_path {
  // The real path; for a path whose last name does not exist (yet), the real path of its
  // directory and that name; empty when the path cannot be walked.
  std::string real;
  bool exists = false;
  std::string exposed;  // the first directory on the way that other users can write
};

// Whether a directory, by its status, is one another user can change.
bool others_can_write(const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Pushes the names of `path` so that its first name is the last element: the walk takes
// names from the back.
void push_names(std::vector<std::string> &names, std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty()) names.emplace_back(name);
    path.remove_suffix(slash == std::string_view::npos ? path.size() : path.size() - slash);
  }
}

walked_path walk_path(std::string_view path) {
  constexpr int max_links = 40;  // as the kernel allows
  walked_path walked;
  if (path.empty() || path.size() >= PATH_MAX) return walked;
  std::string real;  // the real path walked so far; "" stands for "/"
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return walked;
    if (strcmp(cwd, "/") != 0) real = cwd;
  }
  std::vector<std::string> names;
  push_names(names, path);
  int links = 0;
  struct stat dir_st;     // the status of `real`, once dir_known
  bool dir_known = false;  // the last name walked into was this directory
  while (!names.empty()) {
    std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {  // what is walked so far holds no link, so its parent is plain text
      real.erase(real.empty() ? 0 : real.rfind('/'));
      dir_known = false;
      continue;
    }
    if (walked.exposed.empty()) {
      const char *dir = real.empty() ? "/" : real.c_str();
      // what cannot be examined is not trusted
      if (!dir_known) dir_known = stat(dir, &dir_st) == 0;
      if (!dir_known || others_can_write(dir_st)) walked.exposed = dir;
    }
    size_t base = real.size();
    real.append("/").append(name);
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) {
      if (names.empty()) walked.real = std::move(real);
      return walked;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(real.c_str(), target, sizeof target);
      if (++links > max_links || n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return walked;
      // a link's target is read from the directory that holds it, or from the root
      if (target[0] == '/') {
        real.clear();
        dir_known = false;
      } else {
        real.resize(base);
      }
      push_names(names, std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    if (!names.empty() && !S_ISDIR(st.st_mode)) return walked;
    dir_st = st;
    dir_known = true;
  }
  walked.real = real.empty() ? "/" : real;
  walked.exists = true;
  return walked;
}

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

luks_key_input::~luks_key_input() {
  if (!bytes.empty()) wipe(bytes.data(), bytes.size());
}

luks_key_input prepare_luks_key() {
  luks_key_input key;
  key.type = luks_key_type();
  switch (key.type) {
    case 0: {
      const char *encoded = get_var("luksKey");
      std::vector<unsigned char> input(luks_passphrase_room(strlen(encoded)));
      // cryptsetup reads a piped passphrase up to its first line break, and the decoded text
      // ends at a NUL: such a passphrase would key the volume with only its start.
      size_t decoded = base64_decode(input.data(), encoded, strlen(encoded));
      bool cut = memchr(input.data(), '\0', decoded) || memchr(input.data(), '\n', decoded);
      wipe(input.data(), input.size());
      if (cut) {
        INFO("luksKey refused: a passphrase may not hold a line break or NUL");
        key.type = 2;
        return key;
      }
      key.bytes.resize(input.size());
      key.bytes.resize(luks_passphrase_input(key.bytes.data(), encoded));
      return key;
    }
    case 1: {
      // A key file another user could swap would choose the key: the tool gets the real
      // path of one that only root can change, or nothing runs.
      const char *file = get_var("luksKeyfile");
      walked_path key_file = walk_path(file);
      if (!key_file.exposed.empty()) {
        INFO("luksKeyfile refused: %s is reached through %s, which other users can write", file,
             key_file.exposed.c_str());
        key.type = 2;
        return key;
      }
      key.file = key_file.real.empty() ? file : key_file.real;
      return key;
    }
    default:
      key.type = 2;
      return key;
  }
}

int run_luks_key(const luks_key_input &key, const std::string &command) {
  switch (key.type) {
    case 0: {
      // The log shows the command under its own number; the quiet run takes the next. A
      // failure shows as shcmd would show it, since the quiet run says nothing.
      int n = next_command_number();
      INFO("shcmd (%d): %s", n, command.c_str());
      int rc = shcmd_test_input(key.bytes.data(), key.bytes.size(), "%s", command.c_str());
      if (rc > 0) INFO("shcmd (%d): exit status: %d", n, rc);
      return rc;
    }
    case 1:
      return shcmd("%s --key-file='%s'", command.c_str(), shell_quote(key.file.c_str()));
    default:
      return -1;
  }
}

int shcmd_luks_key(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string command = vformat(fmt, ap);
  va_end(ap);
  luks_key_input key = prepare_luks_key();
  int rc = run_luks_key(key, command);
  if (key.type == 1) put_var("luksKey");
  return rc;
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

std::vector<int> device_luks_states(const std::vector<std::string> &names) {
  std::vector<int> found(names.size());
  unsigned cores = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  auto lines = run_side_by_side(names.size(), 2 * size_t{cores}, [&](size_t i) {
    found[i] = shcmd_test("%s isLuks /dev/'%s' &> /dev/null", cryptsetup,
                          shell_quote(names[i].c_str())) == 0;
  });
  std::vector<int> states;
  for (size_t i = 0; i < names.size(); i++) {
    emit_collected(lines[i]);
    states.push_back(luks_retval(found[i]));
  }
  return states;
}

const char *luks_status_text(int state) {
  constexpr int count = static_cast<int>(sizeof status_texts / sizeof status_texts[0]);
  return state >= 0 && state < count ? status_texts[state] : "LUKS unknown error";
}

int luks_open_state(int rc) {
  if (rc == 0 || rc == 5) return 1;  // opened, or its mapping exists already
  if (rc == 1) return 0;             // no LUKS volume there
  if (rc == -1) return 2;
  return rc + 1;
}

luks_header read_luks_header(const char *path) {
  luks_header h;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return h;
  unsigned char binary[16];
  if (pread(fd.get(), binary, sizeof binary, 0) != static_cast<ssize_t>(sizeof binary)) return h;
  if (memcmp(binary, "LUKS\xba\xbe", 6) != 0) return h;
  int version = binary[6] << 8 | binary[7];
  if (version != 1 && version != 2) return h;
  h.luks = true;
  if (version == 1) return h;  // pbkdf2 only: no memory cost
  uint64_t size = 0;
  for (int i = 8; i < 16; i++) size = size << 8 | binary[i];
  // The JSON area follows the 4 KiB binary header; a size beyond any real header is not read.
  constexpr uint64_t binary_size = 4096, largest = 4u << 20;
  if (size <= binary_size || size > largest) return h;
  std::string json(size - binary_size, '\0');
  ssize_t n = pread(fd.get(), json.data(), json.size(), binary_size);
  if (n <= 0) return h;
  json.resize(static_cast<size_t>(n));
  // Every keyslot's key derivation: the largest cost is what one open may need.
  auto largest_of = [&json](const char *key) {
    uint64_t most = 0;
    size_t len = strlen(key);
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + len)) {
      size_t p = at + len;
      while (p < json.size() && (json[p] == ' ' || json[p] == ':')) p++;
      uint64_t v = 0;
      size_t digits = 0;
      while (p < json.size() && json[p] >= '0' && json[p] <= '9' && digits < 12) {
        v = v * 10 + static_cast<uint64_t>(json[p++] - '0');
        digits++;
      }
      most = std::max(most, v);
    }
    return most;
  };
  h.memory_kib = largest_of("\"memory\"");
  h.threads = static_cast<unsigned>(std::min<uint64_t>(largest_of("\"cpus\""), 1024));
  return h;
}

size_t luks_open_width(size_t count, unsigned cores, const luks_header &most,
                       uint64_t available_kib) {
  if (count == 0) return 0;
  cores = std::max(1u, cores);
  // An open mostly waits, for its process and the device, and even a memory-hard derivation
  // leaves cores idle (four argon2id opens of two threads each: 2.3-2.8 s all at once on two
  // cores, 5.7 s one at a time, and as long two at a time): twice as many as the cores.
  size_t width = 2 * size_t{cores};
  // A memory-hard one holds its memory while it runs: never more than three quarters of the
  // free memory holds (one open always runs: it did before, alone).
  if (most.memory_kib)
    width = std::min<size_t>(width, std::max<uint64_t>(1, available_kib / 4 * 3 / most.memory_kib));
  return std::min(width, count);
}

uint64_t available_memory_kib() {
  unique_file f(fopen("/proc/meminfo", "re"));
  char line[256];
  while (f && fgets(line, sizeof line, f.get())) {
    unsigned long long kib = 0;
    if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) return kib;
  }
  long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 1024
                               : 0;
}

namespace {

std::string open_command(const std::string &name, bool pool) {
  std::string quoted = shell_quote(name.c_str());
  return std::string(cryptsetup) + " luksOpen /dev/'" + quoted + "' '" + quoted + "' " +
         (pool ? "--allow-discards" : "");
}

// A volume opened already (by a start that a kill cut short) needs no key to be used: it
// is open, as luksOpen's "exists" status would say.
bool mapping_exists(const std::string &name) {
  return lstat_mode(("/dev/mapper/" + name).c_str(), S_IFLNK) != 0;
}

void publish_open(int slot, const std::string &name, int state) {
  put_luks_state(slot, state);
  put_var("diskNameMapped.%i=%s%s", slot, state == 1 ? mapper_prefix : "", name.c_str());
}

}  // namespace

int disk_luksOpen(int slot) {
  std::string name = disk_name(slot);
  // A device without a LUKS header has nothing to open; one with a header but no key gets
  // its state without a tool run. The header is read in place: no tool runs for it.
  bool luks = read_luks_header(("/dev/" + name).c_str()).luks;
  luks_key_input key = luks ? prepare_luks_key() : luks_key_input();
  int state;
  if (!luks || key.type == 2) {
    state = luks && mapping_exists(name) ? 1 : luks_retval(luks);
  } else {
    state = luks_open_state(run_luks_key(key, open_command(name, is_pool_slot(slot))));
    if (key.type == 1) put_var("luksKey");
  }
  publish_open(slot, name, state);
  return state;
}

void disk_luksOpen_each(const std::vector<int> &slots,
                        const std::function<void(int slot, int state)> &after) {
  struct volume {
    int slot;
    std::string name;
    bool pool;
    luks_header header;
    int state = 0;
  };
  std::vector<volume> volumes;
  for (int slot : slots) volumes.push_back({slot, disk_name(slot), is_pool_slot(slot) != 0, {}});
  unsigned cores = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  // The headers first (read in place, no tool runs): they tell what each open will cost.
  run_side_by_side(volumes.size(), cores, [&](size_t i) {
    volumes[i].header = read_luks_header(("/dev/" + volumes[i].name).c_str());
  });
  bool any =
      std::any_of(volumes.begin(), volumes.end(), [](const volume &v) { return v.header.luks; });
  luks_key_input key = any ? prepare_luks_key() : luks_key_input();
  luks_header most;
  for (const volume &v : volumes) {
    most.memory_kib = std::max(most.memory_kib, v.header.memory_kib);
    most.threads = std::max(most.threads, v.header.threads);
  }
  uint64_t available = most.memory_kib ? available_memory_kib() : 0;
  size_t width = luks_open_width(volumes.size(), cores, most, available);
  if (any && key.type != 2)
    DBG("%zu volumes, %zu at a time (key derivation %llu KiB, %u threads; %llu KiB free)",
        volumes.size(), width, static_cast<unsigned long long>(most.memory_kib), most.threads,
        static_cast<unsigned long long>(available));
  std::vector<std::vector<logged_line>> lines;
  if (!any || key.type == 2) {
    for (volume &v : volumes)
      v.state = v.header.luks && mapping_exists(v.name) ? 1 : luks_retval(v.header.luks);
    lines.resize(volumes.size());
  } else {
    // luksOpen's own status is the answer for a device with a header (1: none after all).
    lines = run_side_by_side(volumes.size(), width, [&](size_t i) {
      volume &v = volumes[i];
      v.state = v.header.luks ? luks_open_state(run_luks_key(key, open_command(v.name, v.pool)))
                              : luks_retval(0);
    });
    if (key.type == 1) put_var("luksKey");
  }
  for (size_t i = 0; i < volumes.size(); i++) {
    emit_collected(lines[i]);
    publish_open(volumes[i].slot, volumes[i].name, volumes[i].state);
    if (after) after(volumes[i].slot, volumes[i].state);
  }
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

void disk_luksClose_each(const std::vector<int> &slots) {
  struct mapping {
    int slot;
    std::string name;
    int rc = 0;
  };
  std::vector<mapping> open;
  for (int slot : slots) {
    const char *mapped = get_var("diskNameMapped.%i", slot);
    if (mapped && strncmp(mapped, mapper_prefix, mapper_prefix_len) == 0)
      open.push_back({slot, mapped + mapper_prefix_len});
  }
  unsigned cores = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  auto lines = run_side_by_side(open.size(), 2 * size_t{cores}, [&](size_t i) {
    open[i].rc = shcmd("%s luksClose '%s'", cryptsetup, shell_quote(open[i].name.c_str()));
  });
  for (size_t i = 0; i < open.size(); i++) {
    emit_collected(lines[i]);
    if (open[i].rc == 0) put_var("diskNameMapped.%i=%s", open[i].slot, open[i].name.c_str());
    put_luks_state(open[i].slot, open[i].rc + 1);
  }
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

namespace {

// The boot device and its partition 1: by path, and by device numbers (another node made
// with the same numbers is the same disk).
class boot_device {
 public:
  boot_device() {
    const char *flash = NEED_VAR("flashDevice");
    whole_ = std::string("/dev/") + flash;
    part1_ = whole_ + partition_suffix(flash);
    struct stat st;
    if (stat(whole_.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) numbers_.push_back(st.st_rdev);
    if (stat(part1_.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) numbers_.push_back(st.st_rdev);
  }
  bool is(const walked_path &p) const {
    if (!p.exists) return false;
    if (p.real == whole_ || p.real == part1_) return true;
    struct stat st;
    if (stat(p.real.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    for (dev_t n : numbers_)
      if (st.st_rdev == n) return true;
    return false;
  }

 private:
  std::string whole_, part1_;
  std::vector<dev_t> numbers_;
};

// Where in a word the tool could take a path from: the word itself; an option's value after
// "="; in a cluster of short options ("-qd/dev/x", "-d=/x"), the text after any of its
// letters. `used` is the one the tool takes when it is a path given from "/" (or the word
// itself), npos when the word holds none that can be told for sure.
struct word_paths {
  std::vector<size_t> offsets;
  size_t used = std::string::npos;
};

word_paths paths_in(const std::string &word) {
  word_paths w;
  size_t eq = word.find('=');
  if (word[0] != '-') {
    w.offsets.push_back(0);
    w.used = 0;
    if (eq != std::string::npos) w.offsets.push_back(eq + 1);
  } else if (word.size() > 1 && word[1] == '-') {
    if (eq != std::string::npos) w.offsets.push_back(w.used = eq + 1);
  } else {
    size_t letters_end = 1;
    while (letters_end < word.size() && isalnum(static_cast<unsigned char>(word[letters_end])))
      letters_end++;
    for (size_t k = 1; k <= letters_end && k < word.size(); k++) w.offsets.push_back(k);
    size_t value = letters_end;
    if (value < word.size() && word[value] == '=') value++;  // "-d=/x" is "-d /x"
    if (letters_end > 1 && value < word.size() && word[value] == '/') w.used = value;
    if (eq != std::string::npos) w.offsets.push_back(eq + 1);
  }
  return w;
}

// Calls f(word, start) for each word of a list; stops when f returns false.
template <typename F>
void for_each_word(std::string_view list, F f) {
  size_t pos = 0;
  while ((pos = list.find_first_not_of(' ', pos)) != std::string_view::npos) {
    size_t end = std::min(list.find(' ', pos), list.size());
    if (!f(std::string(list.substr(pos, end - pos)), pos)) return;
    pos = end;
  }
}

}  // namespace

std::string boot_device_argument(const char *value) {
  boot_device boot;
  std::string named;
  for_each_word(value, [&](const std::string &word, size_t) {
    for (size_t offset : paths_in(word).offsets)
      if (boot.is(walk_path(std::string_view(word).substr(offset)))) {
        named = word;
        return false;
      }
    return true;
  });
  return named;
}

std::string checked_cryptsetup_arguments(const char *value, std::string *refused) {
  boot_device boot;
  std::string list(value), checked;
  size_t copied = 0;
  refused->clear();
  for_each_word(list, [&](const std::string &word, size_t start) {
    word_paths paths = paths_in(word);
    std::string given = word;
    for (size_t offset : paths.offsets) {
      std::string_view text = std::string_view(word).substr(offset);
      walked_path p = walk_path(text);
      if (boot.is(p)) {
        *refused = word + " names the boot device";
        return false;
      }
      if (!p.exposed.empty()) {
        *refused = word + " is reached through " + p.exposed + ", which other users can write";
        return false;
      }
      // The tool gets the path that was checked, never the text that led to it: a link
      // walked again later could name something else.
      if (offset == paths.used && text.find('/') != std::string_view::npos && !p.real.empty())
        given = word.substr(0, offset) + p.real;
    }
    if (given.find(' ') != std::string::npos || !plain_cryptsetup_arguments(given.c_str())) {
      *refused = word + " resolves to a name with other characters";
      return false;
    }
    checked.append(list, copied, start - copied).append(given);
    copied = start + word.size();
    return true;
  });
  if (!refused->empty()) return {};
  return checked.append(list, copied);
}

namespace {

// The option of an argument list that has cryptsetup print key material ("--dump-volume-key"
// and its older name "--dump-master-key"), or nullptr.
const char *dumps_key(const std::string &arguments) {
  for (const char *option : {"--dump-volume-key", "--dump-master-key"})
    if (arguments.find(option) != std::string::npos) return option;
  return nullptr;
}

}  // namespace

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
  // the working directory, a second device), or a path another user could swap, refuses the
  // command: the client's value is wrong, the daemon is not.
  std::string refused;
  std::string arguments = checked_cryptsetup_arguments(value, &refused);
  if (!refused.empty()) {
    INFO("cmdCryptsetup: argument list refused: %s", refused.c_str());
    return 0;
  }
  // The command's output goes to the system log: nothing that prints key material runs.
  if (const char *dump = dumps_key(arguments)) {
    INFO("cmdCryptsetup: argument list refused: %s would write the volume key into the log", dump);
    return 0;
  }
  if (strstr(value, "luksOpen") || strstr(value, "luksFormat")) {
    if (luks_key_type() == 2)
      INFO("cmdCryptsetup: %s", luks_status_text(2));
    else
      shcmd_luks_key("%s %s", cryptsetup, arguments.c_str());
    put_var("luksKey");  // it served this command; the next one brings its own
  } else {
    shcmd("%s %s", cryptsetup, arguments.c_str());
  }
  return 0;
}
