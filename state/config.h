// Settings files on the boot volume, under /boot/config.
//
// A file is a header line "# Generated settings:" and one key="value" line per key, CR LF
// ended. Reading is lenient: "#" lines are comments, each other line is split like a form
// field at "#" (a key and an unquoted value end at a trailing comment; a quoted value is
// taken verbatim), and lines without a key and "=" are skipped. Writing goes through
// "<path>.new", flushed to the medium and renamed over the file (util/atomic_file.h), so a
// crash or a full boot volume never leaves a half-written settings file behind.
//
// A defaults table lists the keys a file may hold with their defaults, in file order.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

struct config_default {
  const char *key;
  const char *value;
};
using config_table = std::span<const config_default>;

inline constexpr char ident_cfg[] = "/boot/config/ident.cfg";
inline constexpr char disk_cfg[] = "/boot/config/disk.cfg";
inline constexpr char flash_cfg[] = "/boot/config/flash.cfg";
inline constexpr char share_cfg[] = "/boot/config/share.cfg";
inline constexpr char extra_cfg[] = "/boot/config/extra.cfg";

extern const config_table ident_defaults;
extern const config_table disk_global1_defaults;
extern const config_table disk_global2_defaults;
extern const config_table disk_slot_defaults;       // every array slot, as key.<slot>
extern const config_table disk_data_slot_defaults;  // data slots only, as key.<slot>
extern const config_table flash_defaults;
extern const config_table share_defaults;

// Calls store(key, value) for every key="value" line of an open file of that form, the value
// as the settings writer's escapes stand for it (unless `escaped` is false: the md driver's
// report, the version file). The one reader of the form: a file with a key rule of its own
// (a pool's) applies that rule in store.
void for_each_setting(FILE *f, const std::function<void(const char *key, const char *value)> &store,
                      bool escaped = true);
// Every key of the file as the variable prefix+key. 0, or -1 when it cannot be opened.
// Only for files the daemon or the machine writes (the md driver's report, the version
// file): a key there may be one the daemon derives.
int read_tokens(const char *path, const char *prefix);
// Every key of a settings file without a key table (disk.cfg, extra.cfg, docker.cfg) as a
// variable, except the names the daemon derives (is_derived_name): each such line is
// skipped with a log line. 0, or -1 when the file cannot be opened.
int read_settings_of_user(const char *path);
// 1 when `name` (plain or indexed) is a key of a settings file the daemon writes: ident.cfg,
// disk.cfg, flash.cfg, share.cfg or a share's file.
int is_setting_name(const char *name);
// 0 when `name` is a slot variable ("diskFsType.0", "diskComment.30") that its slot does not
// take from a post or a settings file: a parity slot has no file system settings, every
// variable of the boot device's slot is the daemon's own, a pool slot takes only the
// settings its pool's load put there, and a number that is no slot takes none. 1 for every
// other name.
int slot_carries_setting(const char *name);
// Stores every default (as key.<idx> when idx >= 0), then the file's values for the keys
// of the table. -1 when the file cannot be opened; the defaults stay.
int get_config_idx(const char *path, config_table table, int idx);
// The value of `key` in the file as get_config would load it: the file's, else the table's
// default, else "". No variable changes.
std::string stored_setting(const char *path, config_table table, const char *key);
// With a table as get_config_idx without index; without one (empty) every key of the file.
int get_config(const char *path, config_table table);
// Writes the file from the table's variables (their defaults when missing). 0 or -errno.
int put_config(const char *path, config_table table);
// Writes the file from key.<idx> variables; a plain variable key (just posted) replaces
// key.<idx> first and is deleted. 0 or -errno.
int put_config_idx(const char *path, config_table table, int idx);
void put_defaults(config_table table);
void put_defaults_idx(config_table table, int idx);
// Gives an empty tunable its default and keeps <key>_default and <key>_status current.
void chk_default(const char *key, const char *def);

int get_ident();
int put_ident();
int get_extra();
// disk.cfg, or another file of its form
int get_disk_settings(const char *path = disk_cfg);
int put_disk_settings(const char *path = disk_cfg);
int put_disk_settings_init(const char *path = disk_cfg);
int get_flash();
int put_flash();
int get_share_settings();
