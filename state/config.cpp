// Settings files. See config.h.
#include "state/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "state/guard.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/field.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"

namespace {

constexpr char header[] = "# Generated settings:\r\n";
constexpr char apply_access[] = "/usr/local/orvan/webGui/scripts/apply_access";

constexpr config_default ident_table[] = {
    {"NAME", "Tower"},
    {"timeZone", "America/Los_Angeles"},
    {"COMMENT", ""},
    {"SECURITY", "user"},
    {"WORKGROUP", "WORKGROUP"},
    {"DOMAIN", ""},
    {"DOMAIN_SHORT", ""},
    {"hideDotFiles", "no"},
    {"enableFruit", "yes"},
    {"USE_NETBIOS", "no"},
    {"localMaster", "yes"},
    {"serverMultiChannel", "no"},
    {"USE_WSD", "yes"},
    {"WSD_OPT", ""},
    {"WSD2_OPT", ""},
    {"USE_NTP", "no"},
    {"NTP_SERVER1", ""},
    {"NTP_SERVER2", ""},
    {"NTP_SERVER3", ""},
    {"NTP_SERVER4", ""},
    {"DOMAIN_LOGIN", "Administrator"},
    {"DOMAIN_PASSWD", ""},
    {"SYS_MODEL", "Custom"},
    {"SYS_ARRAY_SLOTS", "0"},
    {"USE_SSL", "no"},
    {"PORT", "80"},
    {"PORTSSL", "443"},
    {"LOCAL_TLD", "local"},
    {"BIND_MGT", "no"},
    {"USE_TELNET", "no"},
    {"PORTTELNET", "23"},
    {"USE_SSH", "no"},
    {"PORTSSH", "22"},
    {"USE_UPNP", "no"},
    {"START_PAGE", "Main"},
};

constexpr config_default disk_global1_table[] = {
    {"startArray", "no"},        {"spindownDelay", "0"},
    {"spinupGroups", "no"},      {"shutdownTimeout", "90"},
    {"luksKeyfile", "/root/keyfile"}, {"poll_attributes", "30"},
};

constexpr config_default disk_global2_table[] = {
    {"defaultFsType", "xfs"},   {"queueDepth", "auto"},    {"nr_requests", "Auto"},
    {"md_scheduler", "auto"},   {"md_num_stripes", "1280"}, {"md_queue_limit", "80"},
    {"md_sync_limit", "5"},     {"md_write_method", "auto"},
};

constexpr config_default disk_slot_table[] = {
    {"diskIdSlot", "-"},
    {"diskSpindownDelay", "-1"},
    {"diskSpinupGroup", ""},
};

constexpr config_default disk_data_slot_table[] = {
    {"diskFsType", "auto"},       {"diskFsProfile", ""},        {"diskFsWidth", "1"},
    {"diskFsGroups", "1"},        {"diskAutotrim", ""},         {"diskCompression", ""},
    {"diskComment", ""},          {"diskWarning", ""},          {"diskCritical", ""},
    {"diskExport", "-"},          {"diskCaseSensitive", "auto"}, {"diskSecurity", "public"},
    {"diskReadList", ""},         {"diskWriteList", ""},        {"diskVolsizelimit", ""},
    {"diskExportNFS", "-"},       {"diskExportNFSFsid", "0"},   {"diskSecurityNFS", "public"},
    {"diskHostListNFS", ""},
};

constexpr config_default flash_table[] = {
    {"flashExport", "-"},
    {"flashSecurity", "public"},
    {"flashReadList", ""},
    {"flashWriteList", ""},
};

constexpr config_default share_table[] = {
    {"shareDisk", "auto"},
    {"shareUser", "e"},
    {"shareUserInclude", ""},
    {"shareUserExclude", ""},
    {"shareUserExclusive", "no"},
    {"shareSMBEnabled", "yes"},
    {"shareNFSEnabled", "no"},
    {"shareNFSFsid", "100"},
    {"shareInitialOwner", "Administrator"},
    {"shareInitialGroup", "Domain Users"},
    {"shareCacheEnabled", "yes"},
    {"shareCacheFloor", "2000000"},
    {"shareShuttleSchedule", "40 3 * * *"},
    {"shareShuttleLogging", "no"},
    {"fuse_remember", "330"},
    {"fuse_directio", "auto"},
    {"fuse_useino", "yes"},
    {"shareAvahiEnabled", "yes"},
    {"shareAvahiSMBName", "%h"},
    {"shareAvahiSMBModel", "Xserve"},
};

// The tunables whose _default and _status companions the GUI shows, after poll_attributes:
// the last six keys of the global part 2, with their defaults from there.
constexpr config_table md_tunables = config_table(disk_global2_table).subspan(2);
static_assert(md_tunables.size() == 6);

bool in_table(config_table table, const char *key) {
  for (const auto &d : table)
    if (d.key[0] == key[0] && strcmp(d.key, key) == 0) return true;
  return false;
}

}  // namespace

void for_each_setting(FILE *f, const std::function<void(const char *key, const char *value)> &store,
                      bool escaped) {
  char *line = nullptr;
  size_t size = 0;
  while (getline_trim(&line, &size, f) >= 0) {
    if (line[0] == '#') continue;
    field fd{};
    if (!next_token(line, '#', &fd) || !fd.value || !fd.name[0]) continue;
    std::string spare;
    store(fd.name, escaped ? settings_value(fd.value, spare) : fd.value);
  }
  free(line);
}

namespace {

// for_each_setting over the file at `path`. -1 when it cannot be opened (errno says why).
template <typename Store>
int read_settings(const char *path, Store store, bool escaped = true) {
  unique_file f(fopen(path, "re"));
  if (!f) return -1;
  for_each_setting(f.get(), store, escaped);
  return 0;
}

// A settings file being written: an open "<path>.new" with everything written so far. It owns
// the new file; finish_settings moves it into place, and a writer dropped before that
// leaves no "<path>.new" behind.
struct settings_writer {
  atomic_file out;
  FILE *f = nullptr;  // out.file()
};

int start_settings(settings_writer &w, const char *path, const char *func, bool log_temp) {
  if (int rc = w.out.open(path); rc < 0) {
    errno = -rc;
    ERR_AS(func, "fopen: %s", log_temp ? w.out.temp_path().c_str() : path);
    return rc;
  }
  w.f = w.out.file();
  fputs(header, w.f);
  return 0;
}

// A value never ends its line or adds a key: see settings_text.
void write_line(settings_writer &w, const char *key, const char *value) {
  std::string spare;
  fprintf(w.f, "%s=\"%s\"\r\n", key, settings_text(value, spare));
}

// Flushes the new file to the medium and renames it over the old one. On any failure
// the old file stays and the new one is removed.
int finish_settings(settings_writer &w, const char *func) {
  w.f = nullptr;
  return w.out.commit(func);
}

// The disk.cfg lines of array slot i.
void write_slot_lines(settings_writer &w, config_table table, int i, const char *func) {
  std::string spare;
  for (const auto &d : table)
    fprintf(w.f, "%s.%i=\"%s\"\r\n", d.key, i,
            settings_text(need_var(func, __LINE__, "%s.%i", d.key, i), spare));
}

// Header and the global part 1 keys of disk.cfg, then the poll_attributes companions.
void write_disk_global1(settings_writer &w, const char *func) {
  for (const auto &d : disk_global1_table)
    write_line(w, d.key, need_var(func, __LINE__, "%s", d.key));
  chk_default("poll_attributes", "30");
}

}  // namespace

const config_table ident_defaults{ident_table};
const config_table disk_global1_defaults{disk_global1_table};
const config_table disk_global2_defaults{disk_global2_table};
const config_table disk_slot_defaults{disk_slot_table};
const config_table disk_data_slot_defaults{disk_data_slot_table};
const config_table flash_defaults{flash_table};
const config_table share_defaults{share_table};

int read_tokens(const char *path, const char *prefix) {
  int rc = read_settings(
      path,
      [prefix](const char *key, const char *value) { put_var("%s%s=%s", prefix, key, value); },
      false);
  if (rc < 0) DBG("fopen %s: %m", path);
  return rc;
}

// A line such as flashDevice="sdb" would otherwise move the boot device's guard at every
// start, and diskFsType.0="xfs" would make a volume of the parity disk.
int read_settings_of_user(const char *path) {
  int rc = read_settings(path, [path](const char *key, const char *value) {
    if (is_derived_name(key)) {
      INFO("%s: %s: set by the daemon only, line skipped", path, key);
      return;
    }
    if (!slot_carries_setting(key)) {
      INFO("%s: %s: not a setting of that slot, line skipped", path, key);
      return;
    }
    put_var("%s=%s", key, value);
  });
  if (rc < 0) DBG_AS("read_tokens", "fopen %s: %m", path);
  return rc;
}

int is_setting_name(const char *name) {
  std::string_view base(name, strcspn(name, "."));
  // share.cfg's and every share file's keys; a share's name is the file's name, no key
  if (base.starts_with("share")) return base != "shareName" && base != "shareNameOrig";
  // Asked of every posted field: the settings tables' keys are hashed once, on first use
  // (the tables are constant, so the set never changes after that).
  static const std::unordered_set<std::string_view> settings = [] {
    std::unordered_set<std::string_view> keys;
    for (config_table table : {ident_defaults, disk_global1_defaults, disk_global2_defaults,
                               disk_slot_defaults, disk_data_slot_defaults, flash_defaults})
      for (const auto &d : table) keys.insert(d.key);
    return keys;
  }();
  return settings.contains(base);
}

int slot_carries_setting(const char *name) {
  const char *dot = strchr(name, '.');
  if (!dot) return 1;
  std::string base(name, static_cast<size_t>(dot - name));
  bool array_setting = in_table(disk_slot_table, base.c_str());
  bool data_setting = in_table(disk_data_slot_table, base.c_str());
  bool setting = array_setting || data_setting;
  bool slot_var = base.starts_with("disk");
  if (!slot_var) return 1;
  // Only the plain decimal number names a slot: "diskFsType.00" is read by nobody.
  const char *n = dot + 1;
  size_t digits = strspn(n, "0123456789");
  if (digits == 0 || n[digits] || (n[0] == '0' && digits > 1) || digits > 4) return !setting;
  int slot = parse_number<int>(std::string_view(n, digits)).value_or(0);
  if (is_flash_slot(slot)) return 0;  // the boot device's slot is described by the daemon
  if (!setting) return 1;
  if (is_array_slot(slot)) return array_setting || is_data_slot(slot);
  // a pool's slots carry what its load put there
  return is_pool_slot(slot) && get_var("%s", name) != nullptr;
}

int get_config_idx(const char *path, config_table table, int idx) {
  if (idx >= 0)
    put_defaults_idx(table, idx);
  else
    put_defaults(table);
  if (!path || !*path) return 0;
  int rc = read_settings(path, [table, idx](const char *key, const char *value) {
    if (!in_table(table, key)) return;
    if (idx >= 0)
      put_var("%s.%i=%s", key, idx, value);
    else
      put_var("%s=%s", key, value);
  });
  if (rc < 0) DBG("fopen %s: %m - assigning defaults", path);
  return rc;
}

std::string stored_setting(const char *path, config_table table, const char *key) {
  std::string value;
  for (const auto &d : table)
    if (strcmp(d.key, key) == 0) value = d.value;
  read_settings(path, [key, &value](const char *k, const char *v) {
    if (strcmp(k, key) == 0) value = v;
  });
  return value;
}

int get_config(const char *path, config_table table) {
  if (table.empty()) {
    int rc = read_settings(
        path, [](const char *key, const char *value) { put_var("%s=%s", key, value); });
    if (rc < 0) DBG_AS("read_tokens", "fopen %s: %m", path);
    return rc;
  }
  return get_config_idx(path, table, -1);
}

int put_config(const char *path, config_table table) {
  settings_writer w;
  if (int rc = start_settings(w, path, __func__, true); rc < 0) return rc;
  for (const auto &d : table) {
    const char *v = get_var("%s", d.key);
    // A secret (the domain password) is used once and never kept on the boot volume.
    write_line(w, d.key, is_secret_name(d.key) ? "" : v ? v : d.value);
  }
  return finish_settings(w, __func__);
}

int put_config_idx(const char *path, config_table table, int idx) {
  settings_writer w;
  if (int rc = start_settings(w, path, __func__, false); rc < 0) return rc;
  for (const auto &d : table) {
    if (const char *posted = get_var("%s", d.key)) {
      put_var("%s.%i=%s", d.key, idx, posted);
      put_var("%s", d.key);
    }
    const char *v = get_var("%s.%i", d.key, idx);
    if (!v) {
      put_var("%s.%i=%s", d.key, idx, d.value);
      v = d.value;
    }
    write_line(w, d.key, v);
  }
  return finish_settings(w, __func__);
}

void put_defaults(config_table table) {
  for (const auto &d : table) put_var("%s=%s", d.key, d.value);
}

void put_defaults_idx(config_table table, int idx) {
  for (const auto &d : table) put_var("%s.%i=%s", d.key, idx, d.value);
}

void chk_default(const char *key, const char *def) {
  if (!*NEED_VAR("%s", key)) put_var("%s=%s", key, def);
  put_var("%s_default=%s", key, def);
  put_var("%s_status=%s", key, strcmp(NEED_VAR("%s", key), def) == 0 ? "default" : "user-set");
}

int get_ident() { return get_config(ident_cfg, ident_defaults); }

int put_ident() {
  int rc = put_config(ident_cfg, ident_defaults);
  shcmd("%s", apply_access);
  return rc;
}

int get_extra() {
  put_var("tierfsExtra");
  put_var("tierfsExtra0");
  return read_settings_of_user(extra_cfg);
}

int get_disk_settings(const char *path) {
  put_defaults(disk_global1_defaults);
  put_defaults(disk_global2_defaults);
  for (int i = 0; i < MAX_ARRAYSZ; i++) {
    put_defaults_idx(disk_slot_defaults, i);
    if (!is_parity_slot(i)) put_defaults_idx(disk_data_slot_defaults, i);
  }
  int rc = read_settings_of_user(path);
  chk_default("poll_attributes", "30");
  for (const auto &t : md_tunables) chk_default(t.key, t.value);
  if (strcmp(NEED_VAR("spinupGroups"), "no") == 0)
    for (int i = 0; i < MAX_ARRAYSZ; i++) put_var("diskSpinupGroup.%i=", i);
  return rc;
}

int put_disk_settings(const char *path) {
  settings_writer w;
  if (int rc = start_settings(w, path, __func__, false); rc < 0) return rc;
  write_disk_global1(w, __func__);
  for (const auto &d : disk_global2_table) write_line(w, d.key, NEED_VAR("%s", d.key));
  for (const auto &t : md_tunables) chk_default(t.key, t.value);
  // A new array's driver knows no width yet: the slots the user shows hold the disks they
  // picked, which must survive the next load.
  int width = std::max(parse_number<int>(NEED_VAR("sbNumDisks")).value_or(0),
                       get_var_int("SYS_ARRAY_SLOTS"));
  for (int i = 0; i < MAX_ARRAYSZ; i++) {
    if (!(i < width - 1 || i == MAX_ARRAYSZ - 1)) continue;
    write_slot_lines(w, disk_slot_defaults, i, __func__);
    if (!is_parity_slot(i)) write_slot_lines(w, disk_data_slot_defaults, i, __func__);
  }
  return finish_settings(w, __func__);
}

int put_disk_settings_init(const char *path) {
  settings_writer w;
  if (int rc = start_settings(w, path, __func__, false); rc < 0) return rc;
  write_disk_global1(w, __func__);
  return finish_settings(w, __func__);
}

int get_flash() { return get_config(flash_cfg, flash_defaults); }

int put_flash() { return put_config(flash_cfg, flash_defaults); }

int get_share_settings() {
  int rc = get_config(share_cfg, share_defaults);
  chk_default("fuse_remember", "330");
  chk_default("fuse_directio", "auto");
  return rc;
}
