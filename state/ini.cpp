// The state files. See ini.h.
#include "state/ini.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "state/csrf.h"
#include "state/guard.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"

namespace {

// var.ini, in order; each key is the name of its variable.
constexpr const char *var_keys[] = {
    "version", "MAX_ARRAYSZ", "MAX_CACHESZ", "NAME", "timeZone", "COMMENT", "SECURITY",
    "WORKGROUP", "DOMAIN", "DOMAIN_SHORT", "hideDotFiles", "localMaster", "serverMultiChannel",
    "enableFruit", "USE_NETBIOS", "USE_WSD", "WSD_OPT", "WSD2_OPT", "USE_NTP", "NTP_SERVER1",
    "NTP_SERVER2", "NTP_SERVER3", "NTP_SERVER4", "DOMAIN_LOGIN", "SYS_MODEL", "SYS_ARRAY_SLOTS",
    "SYS_FLASH_SLOTS", "USE_SSL", "PORT", "PORTSSL", "LOCAL_TLD", "BIND_MGT", "USE_TELNET",
    "PORTTELNET", "USE_SSH", "PORTSSH", "USE_UPNP", "START_PAGE", "startArray", "spindownDelay",
    "spinupGroups", "defaultFsType", "shutdownTimeout", "luksKeyfile", "poll_attributes",
    "poll_attributes_default", "poll_attributes_status", "queueDepth", "nr_requests",
    "nr_requests_default", "nr_requests_status", "md_scheduler", "md_scheduler_default",
    "md_scheduler_status", "md_num_stripes", "md_num_stripes_default", "md_num_stripes_status",
    "md_queue_limit", "md_queue_limit_default", "md_queue_limit_status", "md_sync_limit",
    "md_sync_limit_default", "md_sync_limit_status", "md_write_method",
    "md_write_method_default", "md_write_method_status", "shareDisk", "shareUser",
    "shareUserInclude", "shareUserExclude", "shareUserExclusive", "shareSMBEnabled",
    "shareNFSEnabled", "shareInitialOwner", "shareInitialGroup", "shareCacheEnabled",
    "shareCacheFloor", "shareShuttleSchedule", "shareShuttleLogging", "fuse_remember",
    "fuse_remember_default", "fuse_remember_status", "fuse_directio", "fuse_directio_default",
    "fuse_directio_status", "fuse_useino", "shareAvahiEnabled", "shareAvahiSMBName",
    "shareAvahiSMBModel", "safeMode", "startMode", "joinStatus", "sbClean", "sbName",
    "sbVersion", "sbUpdated", "sbEvents", "sbState", "sbSynced", "sbSyncErrs", "sbSynced2",
    "sbSyncExit", "sbNumDisks", "mdColor", "mdNumDisks", "mdNumDisabled", "mdNumInvalid",
    "mdNumMissing", "mdNumNew", "mdNumErased", "mdResync", "mdResyncCorr", "mdResyncPos",
    "mdResyncDb", "mdResyncDt", "mdResyncAction", "mdResyncSize", "mdState", "mdVersion",
    "fsState", "fsProgress", "fsCopyPrcnt", "fsNumMounted", "fsNumUnmountable",
    "fsUnmountableMask", "fsBusy", "fsBusyBy", "shareCount", "shareSMBCount", "shareNFSCount", "shareShuttleActive",
    "reservedNames",
};

// A key of a state file and the variable its value comes from (indexed by the slot or
// entry number).
struct ini_key {
  const char *key;
  // The variable's base name: the indexed writers read <variable>.<i>, while write_plain_keys
  // reads the variable itself with no index.
  const char *variable;
};

// Which slots a disks.ini key is written for. Each enumerator is a bit position in the mask
// slot_rules returns, so the enum must stay below 32 values.
enum slot_rule {
  always,
  array_or_pool,
  data_or_pool,
  fs_or_flash,
  fs_profile_or_flash,
  fs_or_profile_in_pool,
  fs_in_pool,
};

// A disks.ini key together with the rule that decides whether a slot's section carries it.
struct slot_key {
  slot_rule rule;
  ini_key k;
};

// Keys of disks.ini in output order. disk_prefix_hashes is built from this array by position, and
// iwrite_disks pairs the two by the same index k. fs_in_pool slots also get nameOrig, taken from
// diskIdent like name.
constexpr slot_key disk_keys[] = {
    {always, {"name", "diskIdent"}},
    {always, {"device", "rdevName"}},
    {always, {"id", "rdevId"}},
    {always, {"transport", "rdevTransport"}},
    {always, {"size", "rdevSize"}},
    {always, {"status", "rdevStatus"}},
    {always, {"format", "rdevFormatString"}},
    {always, {"rotational", "rdevRotational"}},
    {always, {"discard", "rdevDiscard"}},
    {always, {"removable", "rdevRemovable"}},
    {always, {"spundown", "rdevSpundown"}},
    {always, {"temp", "rdevTemp"}},
    {always, {"numReads", "rdevNumReads"}},
    {always, {"numWrites", "rdevNumWrites"}},
    {always, {"numErrors", "rdevNumErrors"}},
    {always, {"type", "diskType"}},
    {always, {"color", "diskColor"}},
    {array_or_pool, {"spindownDelay", "diskSpindownDelay"}},
    {array_or_pool, {"spinupGroup", "diskSpinupGroup"}},
    {array_or_pool, {"idSb", "diskId"}},
    {array_or_pool, {"sizeSb", "diskSize"}},
    {data_or_pool, {"deviceSb", "diskNameMapped"}},
    {data_or_pool, {"luksState", "diskLuksState"}},
    {fs_or_flash, {"fsType", "diskFsType"}},
    {fs_or_flash, {"fsStatus", "diskFsStatus"}},
    {fs_or_flash, {"autotrim", "diskAutotrim"}},
    {fs_or_flash, {"compression", "diskCompression"}},
    {fs_or_flash, {"warning", "diskWarning"}},
    {fs_or_flash, {"critical", "diskCritical"}},
    {fs_or_flash, {"exportable", "diskExportable"}},
    {fs_or_flash, {"comment", "diskComment"}},
    {fs_profile_or_flash, {"fsColor", "diskFsColor"}},
    {fs_profile_or_flash, {"fsSize", "diskFsSize"}},
    {fs_profile_or_flash, {"fsFree", "diskFsFree"}},
    {fs_profile_or_flash, {"fsUsed", "diskFsUsed"}},
    {fs_or_profile_in_pool, {"fsProfile", "diskFsProfile"}},
    {fs_or_profile_in_pool, {"fsWidth", "diskFsWidth"}},
    {fs_or_profile_in_pool, {"fsGroups", "diskFsGroups"}},
    {fs_or_profile_in_pool, {"state", "diskState"}},
    {fs_or_profile_in_pool, {"slots", "diskSlots"}},
    {fs_or_profile_in_pool, {"devices", "diskNumDevices"}},
    {fs_or_profile_in_pool, {"devicesSb", "diskSbNumDisks"}},
    {fs_in_pool, {"uuid", "diskUUID"}},
    {fs_in_pool, {"fsJob", "diskFsJob"}},
    {fs_in_pool, {"fsJobPrcnt", "diskFsJobPrcnt"}},
    {fs_in_pool, {"shareEnabled", "diskShareEnabled"}},
    {fs_in_pool, {"shareFloor", "diskShareFloor"}},
    {fs_in_pool, {"nameOrig", "diskIdent"}},
};

// users.ini keys, each read as <variable>.<i> for every entry i below userCount.
constexpr ini_key user_keys[] = {
    {"name", "userName"}, {"desc", "userDesc"}, {"passwd", "userPasswd"}};

// shares.ini keys, each read as <variable>.<i> for every share i below shareCount.
constexpr ini_key share_keys[] = {
    {"name", "shareName"},           {"nameOrig", "shareNameOrig"},
    {"comment", "shareComment"},     {"allocator", "shareAllocator"},
    {"splitLevel", "shareSplitLevel"}, {"floor", "shareFloor"},
    {"include", "shareInclude"},     {"exclude", "shareExclude"},
    {"useCache", "shareUseCache"},   {"cachePool", "shareCachePool"},
    {"cachePool2", "shareCachePool2"}, {"cow", "shareCOW"},
    {"color", "shareColor"},         {"size", "shareSize"},
    {"free", "shareFree"},           {"used", "shareUsed"},
    {"luksStatus", "shareLuksStatus"}, {"exclusive", "shareExclusive"},
};

// sec.ini keys of a file-system slot, each read as <variable>.<slot>.
constexpr ini_key disk_sec_keys[] = {
    {"export", "diskExport"},       {"caseSensitive", "diskCaseSensitive"},
    {"security", "diskSecurity"},   {"readList", "diskReadList"},
    {"writeList", "diskWriteList"}, {"volsizelimit", "diskVolsizelimit"},
};
// sec.ini keys of the flash slot, read from the plain variables because there is a single flash
// section.
constexpr ini_key flash_sec_keys[] = {
    {"export", "flashExport"},
    {"security", "flashSecurity"},
    {"readList", "flashReadList"},
    {"writeList", "flashWriteList"},
};
// sec.ini keys of a share, each read as <variable>.<i>.
constexpr ini_key share_sec_keys[] = {
    {"export", "shareExport"},       {"caseSensitive", "shareCaseSensitive"},
    {"security", "shareSecurity"},   {"readList", "shareReadList"},
    {"writeList", "shareWriteList"}, {"volsizelimit", "shareVolsizelimit"},
};
// sec_nfs.ini keys of a file-system slot.
constexpr ini_key disk_nfs_keys[] = {
    {"export", "diskExportNFS"}, {"security", "diskSecurityNFS"}, {"hostList", "diskHostListNFS"}};
// sec_nfs.ini keys of a share.
constexpr ini_key share_nfs_keys[] = {
    {"export", "shareExportNFS"}, {"security", "shareSecurityNFS"}, {"hostList", "shareHostListNFS"}};

// The rules that hold for a slot, one bit each, worked out once per slot rather than once
// per key.
unsigned slot_rules(int slot) {
  // For example, a slot that is both an fs slot and a pool slot gets all seven bits. A slot for
  // which only is_flash_slot holds gets always, fs_or_flash and fs_profile_or_flash.
  bool fs = is_fs_slot(slot), profile = is_profile_slot(slot), pool = is_pool_slot(slot);
  bool flash = is_flash_slot(slot);
  // always is set for every slot, so the keys with that rule appear in every configured slot's
  // section.
  unsigned held = 1u << always;
  if (is_array_slot(slot) || pool) held |= 1u << array_or_pool;
  if (is_data_slot(slot) || pool) held |= 1u << data_or_pool;
  if (fs || flash) held |= 1u << fs_or_flash;
  if (fs || profile || flash) held |= 1u << fs_profile_or_flash;
  if ((fs || profile) && pool) held |= 1u << fs_or_profile_in_pool;
  if (fs && pool) held |= 1u << fs_in_pool;
  return held;
}

// "<variable>.<i>" without printf: the status cycle builds some 1500 of these a second.
// Variable names are the writers' own short constants.
// Returns the name's length; `variable_length` is strlen(variable).
constexpr size_t indexed_name_max = 96;
size_t indexed_name(char (&name)[indexed_name_max], const char *variable, size_t variable_length,
                    int i) {
  // The 13 bytes cover the dot, up to 11 characters of a negative int and the NUL. A longer
  // variable falls back to snprintf, whose untruncated return is clamped to the length the buffer
  // actually holds.
  if (variable_length + 13 > sizeof name)
    return std::min<size_t>(snprintf(name, sizeof name, "%s.%i", variable, i), sizeof name - 1);
  memcpy(name, variable, variable_length);
  name[variable_length] = '.';
  // to_chars writes no NUL, so the end bound leaves the last byte free for it. For example,
  // "rdevSize" and 12 give "rdevSize.12" and a return of 11.
  char *end = std::to_chars(name + variable_length + 1, name + sizeof name - 1, i).ptr;
  *end = '\0';
  return static_cast<size_t>(end - name);
}

// key="<variable>.<i>"; the variable is guaranteed to exist, and a missing one names the
// writer `func` in its fatal line. `prefix_hash`, when not 0, is hash_key("<variable>.").
void write_indexed(FILE *f, const char *func, const char *key, const char *variable, int i,
                   uint32_t prefix_hash = 0) {
  char name[indexed_name_max];
  size_t variable_length = strlen(variable);
  size_t length = indexed_name(name, variable, variable_length, i);
  const char *value;
  // The hashed path is skipped when the name was cut short at or before the dot, because then
  // there are no index digits to hash.
  if (prefix_hash && length > variable_length) {
    const char *index = name + variable_length + 1;
    // Continues the prefix's hash over the index digits only (for slot 3, the single byte "3"), so
    // each lookup hashes a few bytes instead of the whole name.
    uint32_t hash = hash_key_more(prefix_hash, index, length - variable_length - 1);
    value = get_record_hashed(name, length, hash, &var);
  } else {
    value = get_record(name, &var);
  }
  if (!value) value = need_var(func, __LINE__, "%s", name);
  write_value(f, key, value);
}

// hash_key("<variable>.") of each key of disks.ini, worked out once: the writer looks up
// every slot's names, and hashing the shared prefix was most of a lookup.
const std::array<uint32_t, std::size(disk_keys)> &disk_prefix_hashes() {
  // A function-local static, so the table is built on the first call and C++ runs that once even
  // with concurrent callers. Entry k is hash_key of disk_keys[k]'s variable plus a dot, for
  // example "rdevSize.".
  static const auto hashes = [] {
    std::array<uint32_t, std::size(disk_keys)> out{};
    for (size_t k = 0; k < out.size(); k++)
      out[k] = hash_key((std::string(disk_keys[k].k.variable) + ".").c_str());
    return out;
  }();
  return hashes;
}

// Each key for entry i, with no prefix hash, so every lookup hashes the whole name.
template <size_t N>
void write_indexed_keys(FILE *f, const char *func, const ini_key (&keys)[N], int i) {
  for (const auto &k : keys) write_indexed(f, func, k.key, k.variable, i);
}

// Each key from its variable with no index; a missing variable goes through need_var.
template <size_t N>
void write_plain_keys(FILE *f, const char *func, const ini_key (&keys)[N]) {
  for (const auto &k : keys)
    write_value(f, k.key, need_var(func, __LINE__, "%s", k.variable));
}

// A count variable as an int. Text that is not a number gives 0, and a count of 0 or less makes
// the callers' loops write no sections.
int count_of(const char *func, const char *variable) {
  return parse_number<int>(need_var(func, __LINE__, "%s", variable)).value_or(0);
}

// One line put together here and handed over in one unlocked write: printf's parsing, and
// the stream's lock taken per piece, were most of a state file's cost.
void write_line(FILE *f, std::initializer_list<std::string_view> pieces) {
  // Pieces are gathered in the buffer and handed over when the next piece does not fit. A piece
  // larger than the buffer goes out on its own, after what was gathered, so the bytes keep their
  // order. For example, with a 600-byte value, the key and =" go out first, then the value, then
  // "\n at the end.
  char line[512];
  size_t n = 0;
  for (std::string_view p : pieces) {
    if (p.size() > sizeof line - n) {  // no room: hand over what is gathered
      fwrite_unlocked(line, 1, n, f);
      n = 0;
      if (p.size() > sizeof line) {
        fwrite_unlocked(p.data(), 1, p.size(), f);
        continue;
      }
    }
    memcpy(line + n, p.data(), p.size());
    n += p.size();
  }
  fwrite_unlocked(line, 1, n, f);
}

}  // namespace

// Builds the whole file in memory with writer. When the target already holds exactly that text, it
// returns 0 with nothing written; otherwise the text goes through atomic_file. Any failure returns
// -1, and the target changes only through commit.
int update_ini_at(const char *dir, const char *name, ini_writer writer) {
  std::string target = std::string(dir) + "/" + name + ".ini";
  std::string temp = target + ".new";
  // The text is made in memory and compared with the file first: most rewrites (every
  // command, every second) change nothing, and those then create, write and sync nothing.
  char *text = nullptr;
  size_t size = 0;
  unique_file mem(open_memstream(&text, &size));
  if (!mem) {
    ERR_AS("update_ini", "fopen: %s", temp.c_str());
    return -1;
  }
  // A writer returns -1 to refuse. Every writer in this file returns 0, so here only a stream
  // error or a failed close fails them.
  int written = writer(mem.get());
  // the text is in `text` only after the close
  bool closed = !ferror(mem.get()) && mem.close() == 0;
  // Owns the buffer from here on, so every return below frees it.
  std::unique_ptr<char, decltype(&free)> hold(text, free);
  if (written == -1 || !closed) {
    ERR_AS("update_ini", "iwrite: %s", temp.c_str());
    return -1;
  }
  // Compared with the committed target itself. An unchanged text means no create, write, sync or
  // rename, so the file's modification time moves only when its content does.
  if (file_holds(target.c_str(), text, size)) {
    DBG_AS("update_ini", "unlinking: %s", temp.c_str());
    return 0;
  }

  atomic_file out;
  // open reports a negative errno, which is put back into errno before the log line.
  if (int rc = out.open(target.c_str()); rc < 0) {
    errno = -rc;
    ERR_AS("update_ini", "fopen: %s", temp.c_str());
    return -1;
  }
  fwrite(text, 1, size, out.file());  // a failed write shows in commit's check
  DBG_AS("update_ini", "renaming: %s", temp.c_str());
  // Any negative result from commit becomes -1; only a successful commit replaces the target.
  return out.commit("update_ini") < 0 ? -1 : 0;
}

// The file lives under state_dir; for example, update_ini("var", iwrite_var) rewrites
// <state_dir>/var.ini.
int update_ini(const char *name, ini_writer writer) { return update_ini_at(state_dir, name, writer); }

// Every text from a variable or a device passes state_text: it never ends its line, adds a
// key or makes PHP reject the file, and PHP reads back what is stored.
void write_value(FILE *f, const char *key, const char *value) {
  // spare must outlive write_line, because state_text may return a pointer into it.
  std::string spare;
  // For example, key fsState with value Started gives fsState="Started"; a value holding a double
  // quote or a line break gets "_" in its place.
  write_line(f, {key, "=\"", state_text(value, spare), "\"\n"});
}

// Sections are written as ["name"], with the name passed through state_text like a value, for
// example ["flash"].
void write_section(FILE *f, const char *name) {
  std::string spare;
  write_line(f, {"[\"", state_text(name, spare), "\"]\n"});
}

// A missing variable is written as the text (null) rather than stopping the file, unlike the
// indexed writers, which go through need_var.
void iwrite_key(FILE *f, const char *key) {
  const char *v = get_var("%s", key);
  write_value(f, key, v ? v : "(null)");
}

// var_keys in order, then the CSRF token as the last line. The token is written with fprintf
// rather than state_text because it holds only upper-case hexadecimal digits or nothing.
int iwrite_var(FILE *f) {
  for (const char *key : var_keys) iwrite_key(f, key);
  fprintf(f, "csrf_token=\"%s\"\n", csrf_token());
  return 0;
}

// One section per configured slot, named by diskIdent.<slot>, holding idx and then the keys the
// slot's rules allow, in disk_keys order.
int iwrite_disks(FILE *f) {
  for (int slot = 0; slot < slot_count; slot++) {
    if (!is_configured_slot(slot)) continue;
    write_section(f, NEED_VAR("diskIdent.%i", slot));
    fprintf(f, "idx=\"%d\"\n", slot);
    // The slot's mask is worked out once here, and the cached hash table is built when the first
    // slot reaches this point.
    unsigned held = slot_rules(slot);
    const auto &prefix_hashes = disk_prefix_hashes();
    for (size_t k = 0; k < std::size(disk_keys); k++) {
      const slot_key &sk = disk_keys[k];
      // A key whose rule bit is clear is left out of the section entirely rather than written
      // empty.
      if (held & (1u << sk.rule))
        write_indexed(f, __func__, sk.k.key, sk.k.variable, slot, prefix_hashes[k]);
    }
    // Only while a stop waits for this volume: who keeps it busy.
    if (const char *busy = get_var("diskFsBusy.%i", slot)) write_value(f, "fsBusy", busy);
  }
  return 0;
}

// Entries 0 to userCount-1, each a section named by userName.<i> with its idx. Every key of
// user_keys must exist for each index below the count, or need_var reports it.
int iwrite_users(FILE *f) {
  int n = count_of(__func__, "userCount");
  for (int i = 0; i < n; i++) {
    write_section(f, NEED_VAR("userName.%i", i));
    fprintf(f, "idx=\"%d\"\n", i);
    write_indexed_keys(f, __func__, user_keys, i);
  }
  return 0;
}

// Like users.ini but without an idx line: each share section carries its name and nameOrig among
// share_keys.
int iwrite_shares(FILE *f) {
  int n = count_of(__func__, "shareCount");
  for (int i = 0; i < n; i++) {
    write_section(f, NEED_VAR("shareName.%i", i));
    write_indexed_keys(f, __func__, share_keys, i);
  }
  return 0;
}

// First a section per configured fs slot from its indexed variables, and a "flash" section from
// the plain flash variables for a flash slot. Then comes one section per share. A slot that is
// neither an fs slot nor a flash slot gets nothing.
int iwrite_sec(FILE *f) {
  for (int slot = 0; slot < slot_count; slot++) {
    if (!is_configured_slot(slot)) continue;
    if (is_fs_slot(slot)) {
      write_section(f, NEED_VAR("diskIdent.%i", slot));
      write_indexed_keys(f, __func__, disk_sec_keys, slot);
    } else if (is_flash_slot(slot)) {
      write_section(f, "flash");
      write_plain_keys(f, __func__, flash_sec_keys);
    }
  }
  int n = count_of(__func__, "shareCount");
  for (int i = 0; i < n; i++) {
    write_section(f, NEED_VAR("shareName.%i", i));
    write_indexed_keys(f, __func__, share_sec_keys, i);
  }
  return 0;
}

// Only fs slots and shares get a section; flash slots have none here.
int iwrite_sec_nfs(FILE *f) {
  for (int slot = 0; slot < slot_count; slot++) {
    if (!is_configured_slot(slot) || !is_fs_slot(slot)) continue;
    write_section(f, NEED_VAR("diskIdent.%i", slot));
    write_indexed_keys(f, __func__, disk_nfs_keys, slot);
  }
  int n = count_of(__func__, "shareCount");
  for (int i = 0; i < n; i++) {
    write_section(f, NEED_VAR("shareName.%i", i));
    write_indexed_keys(f, __func__, share_nfs_keys, i);
  }
  return 0;
}

// Either argument may be null to leave that variable alone. Only var.ini is rewritten, so unlike
// settle_fs_state no other state file and no event follows.
int set_fs_state(const char *state, const char *progress) {
  if (state) put_var("fsState=%s", state);
  if (progress) {
    put_var("fsProgress=%s", progress);
    // An empty progress clears the text without a log line.
    if (*progress) INFO("%s", progress);
  }
  // update_ini's result is not checked, so this returns 0 even when the write fails.
  update_ini("var", iwrite_var);
  return 0;
}

// Changes the progress text only; fsState stays as it is.
int set_progress(const char *text) { return set_fs_state(nullptr, text); }

// Stores one slot's status and rewrites disks.ini alone. The status appears there only for slots
// whose rules include fs_or_flash.
int set_disk_fs_status(int slot, const char *status) {
  put_var("diskFsStatus.%i=%s", slot, status);
  update_ini("disks", iwrite_disks);
  return 0;
}
