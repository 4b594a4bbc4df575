// The pool file reader, and its round trip through the writer. Whatever a pool file holds,
// loading it fills exactly the slots of the pool (the pool-level keys at its base slot, the
// device keys at 1 to 120 member slots, diskSlots the member count) and nothing below or
// beyond them; writing the loaded pool and loading it again gives back every value that
// fits a line. An input beginning with "~" is read as a subpool's file, whose key table is
// another. The files live in a directory of their own under $TMPDIR when it is set, else
// under /dev/shm (the writer syncs every file, which costs nothing in memory and a disk
// write per run elsewhere), or /tmp without it, removed at exit; log lines are dropped.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pools/pool_config.h"
#include "state/guard.h"
#include "state/var.h"
#include "util/log.h"

namespace {

constexpr int base = 30;

void drop_line(int, const char *) {}

void check(bool ok) {
  if (!ok) abort();
}

void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(pools_dir, ec);
}

// Which keys of a table are the members' (from first_device_key on), worked out once per
// table: asking it of every key at every run cost more than the reader under test.
const std::vector<bool> &device_keys(const char *name) {
  static std::vector<bool> pool, subpool;
  std::vector<bool> &flags = strchr(name, '~') ? subpool : pool;
  if (flags.empty()) {
    bool device = false;
    for (const auto &d : pool_key_table(name)) {
      device |= strcmp(d.key, first_device_key) == 0;
      flags.push_back(device);
    }
  }
  return flags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  const char *tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = tmp + std::string("/orvan-fuzz-XXXXXX");
  if (!mkdtemp(templ.data())) abort();
  pools_dir = templ;
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *name = size && data[0] == '~' ? "p~special" : "p";
  config_table table = pool_key_table(name);
  const std::vector<bool> &device_key = device_keys(name);
  std::ofstream(pools_dir + "/" + name + ".cfg", std::ios::binary)
      .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));

  purge_disk_vars(0);
  slot_count = base;
  int n = get_pool_config(name, base);
  check(n >= 1 && n <= max_pool_devices);
  check(get_var_int("diskSlots.%i", base) == n);
  bool removed = false;
  for (size_t k = 0; k < table.size(); k++) {
    const auto &d = table[k];
    bool device = device_key[k];
    int last = device ? base + n - 1 : base;
    check(!get_var("%s.%i", d.key, base - 1) && !get_var("%s.%i", d.key, last + 1));
    check(!get_var("%s", d.key));
    for (int s = base; s <= last; s++) check(get_var("%s.%i", d.key, s) != nullptr);
    if (strcmp(d.key, "diskId") == 0)
      for (int s = base; s <= last; s++) removed |= strcmp(get_var("diskId.%i", s), "remove") == 0;
  }
  // A member marked "remove" is dropped by the rewrite: the values move down.
  if (removed) return 0;

  std::vector<std::string> loaded;
  for (size_t k = 0; k < table.size(); k++)
    for (int s = base; s < base + (device_key[k] ? n : 1); s++)
      loaded.push_back(get_var("%s.%i", table[k].key, s));
  put_var("diskIdent.%i=%s", base, name);
  check(update_pool_cfg(base, 0) == n);
  purge_disk_vars(0);
  check(get_pool_config(name, base) == n);
  size_t i = 0;
  for (size_t k = 0; k < table.size(); k++) {
    const auto &d = table[k];
    for (int s = base; s < base + (device_key[k] ? n : 1); s++, i++) {
      const std::string &before = loaded[i];
      if (!value_fits_line(before.c_str())) continue;
      // What the writer made of the value, as a reader takes it back.
      std::string written_spare, read_spare;
      const char *written = settings_text(before.c_str(), written_spare);
      check(settings_value(written, read_spare) == std::string_view(get_var("%s.%i", d.key, s)));
    }
  }
  return 0;
}
