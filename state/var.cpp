// The variable table and the accessors over it. See var.h.
#include "state/var.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>

#include "util/log.h"
#include "util/number.h"

record_table var;
record_table act;
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

int slot_count = 0;
int pool_first = 0;
int pool_count = 0;
int flash_first = 0;
int flash_count = 0;
std::atomic<bool> copy_thread_running[2];

namespace {

constexpr size_t var_name_max = 260;  // get_var's buffer, terminator included
constexpr size_t put_var_stack = 1024;  // put_var's text up to this size is formatted on the stack

// The names user shares and pools may not take.
constexpr const char *reserved_names[] = {
    "flash",  "boot",   "user",   "user0",   "dev",        "remotes", "RecycleBin", "rootshare",
    "disks",  "addons", "mirror", "raidz",   "raidz1",     "raidz2",  "raidz3",     "draid",
    "spare",  "log",    "disk",   "parity",  "parity2",    "parity3", "diskP",      "diskQ",
    "diskR",  "disk0",  "disk1",  "disk2",   "disk3",      "disk4",   "disk5",      "disk6",
    "disk7",  "disk8",  "disk9",  "disk10",  "disk11",     "disk12",  "disk13",     "disk14",
    "disk15", "disk16", "disk17", "disk18",  "disk19",     "disk20",  "disk21",     "disk22",
    "disk23", "disk24", "disk25", "disk26",  "disk27",     "disk28",  "disk29",     "disk30",
    "disk31", nullptr,
};

// The names posts created, oldest first, with what each cost when last stored. The daemon's
// own writes take a name out (put_var), so only what nothing but posts ever wrote is ever
// deleted to make room; a name the daemon deleted is dropped from the count when its turn
// comes.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct posted_name {
  size_t cost;
  std::list<std::string>::iterator age;
};
std::unordered_map<std::string, posted_name, name_hash, std::equal_to<>> posted;
std::list<std::string> posted_order;
size_t posted_bytes;

void forget_posted(std::string_view name) {
  auto it = posted.find(name);
  if (it == posted.end()) return;
  posted_bytes -= it->second.cost;
  posted_order.erase(it->second.age);
  posted.erase(it);
}

// Appends the decimal digits of `v` (with a '-' when `negative`) at out[*n]; false when
// they do not fit below `cap` (the terminator's place kept).
bool put_decimal(char *out, size_t cap, size_t *n, unsigned long long v, bool negative) {
  char digits[24];
  size_t d = sizeof digits;
  do {
    digits[--d] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) digits[--d] = '-';
  size_t len = sizeof digits - d;
  if (*n + len >= cap) return false;
  memcpy(out + *n, digits + d, len);
  *n += len;
  return true;
}

// put_var's formats are names and values joined by %s, %i, %d, %u, %llu and the like, with
// no flags, width or precision: those are written here directly, as vsnprintf writes them.
// The length written, or -1 at the first conversion left to vsnprintf (a null %s among them)
// or when the text does not fit in `cap`; what was written by then is a beginning of what
// vsnprintf will write over it.
int format_plain(char *out, size_t cap, const char *fmt, va_list ap) {
  size_t n = 0;
  const char *f = fmt;
  for (;;) {
    const char *pct = strchrnul(f, '%');
    size_t run = static_cast<size_t>(pct - f);
    if (n + run >= cap) return -1;
    memcpy(out + n, f, run);
    n += run;
    if (!*pct) break;
    f = pct + 1;
    int longs = 0;
    bool size = false;
    if (*f == 'z') {
      size = true;
      f++;
    } else {
      while (*f == 'l' && longs < 2) {
        longs++;
        f++;
      }
    }
    char conv = *f++;
    bool ok = true;
    if (conv == '%' && !longs && !size) {
      if (n + 1 >= cap) return -1;
      out[n++] = '%';
    } else if (conv == 's' && !longs && !size) {
      const char *text = va_arg(ap, const char *);
      if (!text) return -1;
      size_t len = strlen(text);
      if (n + len >= cap) return -1;
      memcpy(out + n, text, len);
      n += len;
    } else if (conv == 'd' || conv == 'i') {
      if (size) return -1;
      long long v = longs == 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
      unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                           : static_cast<unsigned long long>(v);
      ok = put_decimal(out, cap, &n, magnitude, v < 0);
    } else if (conv == 'u') {
      unsigned long long v = size        ? va_arg(ap, size_t)
                             : longs == 2 ? va_arg(ap, unsigned long long)
                             : longs == 1 ? va_arg(ap, unsigned long)
                                          : va_arg(ap, unsigned int);
      ok = put_decimal(out, cap, &n, v, false);
    } else {
      return -1;
    }
    if (!ok) return -1;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

__attribute__((format(printf, 1, 0))) const char *lookup_v(const char *fmt, va_list ap) {
  char name[var_name_max];
  vsnprintf(name, sizeof name, fmt, ap);
  return get_record(name, &var);
}

// A slot variable's index: the decimal number after the last point (no number reads as 0).
long index_of(const char *key) {
  const char *dot = strrchr(key, '.');
  return dot ? parse_number<long>(dot + 1).value_or(0) : -1;
}

bool is_slot_var_at_or_above(const char *key, int first) {
  if (strncmp(key, "disk", 4) != 0 && strncmp(key, "rdev", 4) != 0) return false;
  if (!strchr(key, '.')) return false;
  return index_of(key) >= first;
}

}  // namespace

int put_var(const char *fmt, ...) {
  // Formatted on the stack: a write of the value already stored, the common case of the
  // status refresh, then costs no allocation at all. Plain formats skip vsnprintf.
  char text[put_var_stack];
  va_list ap;
  va_start(ap, fmt);
  va_list plain;
  va_copy(plain, ap);
  int n = format_plain(text, sizeof text, fmt, plain);
  va_end(plain);
  bool plain_text = n >= 0;  // then no NUL within: its length is the text's length
  if (!plain_text) n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) {
    explicit_bzero(text, sizeof text);
    return -1;
  }
  char *s = text;
  if (static_cast<size_t>(n) >= sizeof text) {
    s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!s) {
      explicit_bzero(text, sizeof text);
      return -1;
    }
    va_start(ap, fmt);
    vsnprintf(s, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    explicit_bzero(text, sizeof text);
  }
  size_t name_len = strcspn(s, "=");
  // the daemon wrote it: from now on it is the daemon's variable, not a posted one
  if (!posted.empty()) forget_posted(std::string_view(s, name_len));
  if (s != text) return put_record(s, &var);

  int rc;
  if (s[name_len] == '=') {
    s[name_len] = '\0';
    const char *value = s + name_len + 1;
    size_t value_len = plain_text ? static_cast<size_t>(n) - name_len - 1 : strlen(value);
    rc = set_record_sized(s, name_len, value, value_len, &var);
  } else {
    rc = delete_record(s, &var);
  }
  explicit_bzero(text, static_cast<size_t>(n));  // a secret's value stays nowhere but in `var`
  return rc;
}

int put_posted_var(const char *name, const char *value) {
  size_t cost = strlen(name) + strlen(value) + 2;
  auto it = posted.find(std::string_view(name));
  if (it == posted.end() && !get_record(name, &var)) {
    posted_order.emplace_back(name);
    it = posted.emplace(name, posted_name{0, std::prev(posted_order.end())}).first;
  }
  if (it != posted.end()) {
    posted_bytes = posted_bytes - it->second.cost + cost;
    it->second.cost = cost;
  }
  char *s = nullptr;
  if (asprintf(&s, "%s=%s", name, value) < 0 || put_record(s, &var) < 0) {
    if (it != posted.end() && !get_record(name, &var)) forget_posted(name);
  }

  int dropped = 0;
  while (posted.size() > max_posted_names || posted_bytes > max_posted_bytes) {
    std::string oldest = posted_order.front();
    if (oldest == name) break;  // one field always fits: a body is far below the bound
    forget_posted(oldest);
    // the daemon may have deleted it meanwhile; then only the count goes
    if (delete_record(oldest.c_str(), &var) == 0) dropped++;
  }
  return dropped;
}

size_t posted_var_count() { return posted.size(); }

const char *get_var(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *v = lookup_v(fmt, ap);
  va_end(ap);
  return v;
}

int get_var_int(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *v = lookup_v(fmt, ap);
  va_end(ap);
  return v ? parse_number<int>(v).value_or(0) : 0;
}

std::string var_text(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *v = lookup_v(fmt, ap);
  va_end(ap);
  return v ? v : "";
}

const char *need_var(const char *func, int line, const char *fmt, ...) {
  char name[var_name_max];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  const char *v = get_record(name, &var);
  if (!v) {
    log_info("%s %d %s not found", func, line, name);
    exit(1);
  }
  return v;
}

int register_action(const char *name, action_handler handler) {
  char *s = nullptr;
  if (asprintf(&s, "%s=%p", name, reinterpret_cast<void *>(handler)) < 0) return -1;
  return put_record(s, &act);
}

action_handler find_action(const char *name) {
  const char *v = get_record(name, &act);
  void *p = nullptr;
  if (!v || sscanf(v, "%p", &p) != 1) return nullptr;
  return reinterpret_cast<action_handler>(p);
}

void purge_disk_vars(int first) {
  DBG("purging disk vars");
  // A deletion may shift a later record back into the bucket just emptied, never into one
  // already passed that still needs a look: the scan stays on that bucket after a removal
  // (one pass, where restarting from the first bucket made a purge quadratic).
  for (uint32_t i = 0; i < table_size(&var);) {
    if (!table_is_used(&var, i) || !is_slot_var_at_or_above(var.buckets[i].key, first)) {
      i++;
      continue;
    }
    char *key = var.buckets[i].key;
    DBG("removing %s", key);
    free(key);
    table_delete(&var, i);
  }
}

void put_reservedNames() {
  for (int i = 0; reserved_names[i]; i++) {
    const char *prev = i ? get_var("reservedNames") : nullptr;
    if (prev)
      put_var("reservedNames=%s,%s", prev, reserved_names[i]);
    else
      put_var("reservedNames=%s", reserved_names[i]);
  }
}

int is_reserved_name(const char *name) {
  for (int i = 0; reserved_names[i]; i++)
    if (strcmp(reserved_names[i], name) == 0) return 1;
  return 0;
}

int is_array_slot(int slot) { return slot >= 0 && slot < MAX_ARRAYSZ; }
int is_parity_slot(int slot) { return slot == 0 || slot == MAX_ARRAYSZ - 1; }
int is_data_slot(int slot) { return slot > 0 && slot < MAX_ARRAYSZ - 1; }
int is_pool_slot(int slot) { return slot >= pool_first && slot < pool_first + pool_count; }
int is_flash_slot(int slot) { return slot >= flash_first && slot < flash_first + flash_count; }

int is_fs_slot(int slot) { return slot < flash_first && get_var("diskFsType.%i", slot); }

int is_profile_slot(int slot) {
  return slot < flash_first && !get_var("diskFsType.%i", slot) &&
         get_var("diskFsProfile.%i", slot);
}

int is_configured_slot(int slot) {
  int n = parse_number<int>(NEED_VAR("SYS_ARRAY_SLOTS")).value_or(0);
  if (n < 2) n = 2;
  return slot < n - 1 || slot >= MAX_ARRAYSZ - 1;
}

int disk_idx(const char *name) {
  for (int slot = 0; slot < slot_count; slot++)
    if (strcmp(NEED_VAR("diskIdent.%i", slot), name) == 0) return slot;
  return -1;
}

int find_disk_idx(const char *name, int *slot) {
  int i = disk_idx(name);
  if (i < 0) return 0;
  if (slot) *slot = i;
  return 1;
}

int subpool_idx(const char *pool, const char *subpool) {
  char name[var_name_max];
  snprintf(name, sizeof name, "%s~%s", pool, subpool);
  return disk_idx(name);
}

std::string disk_mountdir(int slot) {
  if (slot == flash_first) return "/boot";
  return std::string("/mnt/") + NEED_VAR("diskIdent.%i", slot);
}

int disk_fs_type(int slot, std::string *type, int *encrypted) {
  const char *v = get_var("diskFsType.%i", slot);
  if (!v) return 0;
  const char *luks = strstr(v, "luks:");
  if (type) *type = luks ? luks + 5 : v;
  if (encrypted) *encrypted = luks ? 1 : 0;
  return 1;
}

int array_started() { return strcmp(NEED_VAR("mdState"), "STARTED") == 0; }

int copy_running() { return copy_thread_running[0].load() || copy_thread_running[1].load(); }

const char *partition_suffix(const char *device) {
  size_t n = strlen(device);
  return n && isdigit(static_cast<unsigned char>(device[n - 1])) ? "p1" : "1";
}

const char *danger(const char *device) {
  const char *flash = NEED_VAR("flashDevice");
  std::string part1 = std::string(flash) + partition_suffix(flash);
  if (strcmp(device, flash) == 0 || part1 == device) {
    log_info("BUG: invalid target: %s", device);
    exit(1);
  }
  return device;
}

bool var_is(const char *key, const char *value) {
  const char *v = get_var("%s", key);
  return v && strcmp(v, value) == 0;
}
