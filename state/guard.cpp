// Derived and secret names, and line-safe values. See guard.h.
#include "state/guard.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

enum name_rule {
  whole,           // the name, plain or with an index
  indexed_only,    // only name.<index>: the plain name is a posted field of its own
  prefix,          // every name that begins with the text
  prefix_upper,    // the text followed by an upper-case letter (md, sb: the driver's keys)
  indexed_prefix,  // every name.<index> whose name begins with the text
};

struct derived_name {
  const char *text;
  name_rule rule;
};

// Worked out from the machine, never taken from a post or a settings file. Left out on
// purpose: everything the settings files hold (disk.cfg's slot settings such as
// diskFsType.<n>, the pools' and shares' own settings), slotId.<n>, startState,
// md_invalidslot, startMode (the start form's mode; every stop sets it back to Normal),
// csrf_token, cmd, arg1 to arg9, title and the md tunables md_*.
constexpr derived_name derived_names[] = {
    // the boot device and the fixed limits set at start-up
    {"flashDevice", whole},
    {"flashProduct", whole},
    {"version", whole},
    {"MAX_ARRAYSZ", whole},
    {"MAX_CACHESZ", whole},
    {"MAX_FLASHSZ", whole},
    {"SYS_FLASH_SLOTS", whole},
    {"safeMode", whole},
    {"reservedNames", whole},
    {"slot_mask", whole},
    {"tierfs_mask", whole},
    // lifecycle state and counts
    {"fsState", whole},
    {"fsProgress", whole},
    {"fsCopyPrcnt", whole},
    {"fsNumMounted", whole},
    {"fsNumUnmountable", whole},
    {"fsUnmountableMask", whole},
    {"fsBusy", whole},
    {"fsBusyBy", whole},
    {"joinStatus", whole},
    {"shareShuttleActive", whole},
    {"shareCount", whole},
    {"shareSMBCount", whole},
    {"shareNFSCount", whole},
    {"userCount", whole},
    // the md driver's own keys (mdState, mdNumDisks, sbNumDisks, ...), not the md_* tunables
    {"md", prefix_upper},
    {"sb", prefix_upper},
    // the device found in a slot, and the slot status the import and refresh compute
    {"rdev", prefix},
    {"diskIdent", whole},
    {"diskType", whole},
    {"diskName", whole},
    {"diskNameMapped", whole},
    {"diskId", whole},
    {"diskSize", whole},
    {"diskState", whole},
    {"diskColor", whole},
    {"diskNumber", whole},
    {"diskNumDevices", whole},
    {"diskSbNumDisks", whole},
    {"diskSlots", whole},
    {"diskLuksState", whole},
    {"diskExportable", whole},
    {"diskFsStatus", whole},
    {"diskFsBusy", whole},
    {"diskFsColor", whole},
    {"diskFsSize", whole},
    {"diskFsFree", whole},
    {"diskFsUsed", whole},
    {"diskFsJob", whole},
    {"diskFsJobPrcnt", whole},
    // The share table: loaded from the share files and /mnt/user by every refresh. A share's
    // name becomes a path and an export, so only the directory itself may name it; a post
    // edits a share through the plain keys (shareName, shareComment, ...).
    {"share", indexed_prefix},
    // share status and the user list read from the account files
    {"shareColor", whole},
    {"shareSize", whole},
    {"shareFree", whole},
    {"shareUsed", whole},
    {"shareLuksStatus", whole},
    {"userName", indexed_only},
    {"userDesc", indexed_only},
    {"userPasswd", indexed_only},
    // what the web server's start script reports
    {"NGINX_", prefix},
};

// base is the name up to its first dot, worked out once by the caller.
bool matches(const derived_name &d, std::string_view name, std::string_view base) {
  std::string_view text = d.text;
  switch (d.rule) {
    case whole: return base == text;
    case indexed_only: return base == text && base.size() < name.size();
    case prefix: return name.starts_with(text);
    case indexed_prefix: return name.starts_with(text) && base.size() < name.size();
    case prefix_upper:
      return name.size() > text.size() && name.starts_with(text) &&
             isupper(static_cast<unsigned char>(name[text.size()]));
  }
  return false;
}

bool breaks_line(char c) { return c == '\r' || c == '\n' || c == '"'; }

}  // namespace

int is_derived_name(const char *name) {
  // Asked of every posted field and settings line: a first letter that differs rules an
  // entry out before any comparison of its own.
  std::string_view n = name;
  std::string_view base = n.substr(0, n.find('.'));
  for (const auto &d : derived_names)
    if (d.text[0] == name[0] && matches(d, n, base)) return 1;
  return 0;
}

int is_secret_name(const char *name) { return is_secret_name_sized(name, strlen(name)); }

int value_fits_line(const char *text) {
  for (const char *p = text; *p; p++)
    if (breaks_line(*p) || (p[0] == '$' && p[1] == '{')) return 0;
  return 1;
}

const char *settings_text(const char *value, std::string &spare) {
  if (!strpbrk(value, "\r\n\"`$\\")) return value;
  spare.clear();
  for (const char *p = value; *p; p++) {
    if (breaks_line(*p) || *p == '`') {
      spare += '_';
    } else {
      if (*p == '\\' || *p == '$') spare += '\\';
      spare += *p;
    }
  }
  return spare.c_str();
}

const char *settings_value(const char *stored, std::string &spare) {
  if (!strchr(stored, '\\')) return stored;
  spare.clear();
  for (const char *p = stored; *p; p++) {
    if (p[0] == '\\' && (p[1] == '\\' || p[1] == '$')) p++;
    spare += *p;
  }
  return spare.c_str();
}

const char *state_text(const char *value, std::string &spare) {
  // one pass for the common case, a value that needs nothing: state files are written
  // every second
  const char *p = value;
  while (*p && !breaks_line(*p) && *p != '\\' && !(p[0] == '$' && p[1] == '{')) p++;
  if (!*p) return value;
  spare.clear();
  for (const char *p = value; *p; p++) {
    if (breaks_line(*p)) {
      spare += '_';
    } else if (p[0] == '{' && p > value && p[-1] == '$') {
      spare += '_';
    } else {
      if (*p == '\\') spare += '\\';
      spare += *p;
    }
  }
  return spare.c_str();
}
