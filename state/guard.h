// What outside input may not do to the variable table and to the files written from it.
//
// Three rules, each in one place:
// - Derived names: the variables the daemon works out from the machine (the boot device,
//   what the md driver reports, device and slot status, counts, lifecycle state, fixed
//   limits). A posted field or a settings-file line never sets one; anything else the web
//   GUI posts (settings, slot picks, start options, command arguments) stays settable.
// - Secret names: fields that carry a passphrase or a password. Their values never reach a
//   log line or a dump, whatever the debug selection.
// - Line safety: settings, pool, share and state files hold one key="value" per line.
//   A value refused by value_fits_line would end its line, add a key or make PHP reject the
//   whole state file; posts refuse such values, and the writers pass every value through
//   settings_text or state_text as the last line of defence for values from anywhere else
//   (device models, tool output).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// 1 when `name` (plain or indexed, "rdevStatus.3") is worked out by the daemon itself.
int is_derived_name(const char *name);
// The fields that carry a secret.
inline constexpr std::string_view secret_names[] = {
    "luksKey", "DOMAIN_PASSWD", "userPassword", "userPasswordConf",
};
// 1 when the field named `name` carries a secret.
int is_secret_name(const char *name);
// The same for a name of `length` bytes (its strlen). Inline: the variable table asks it of
// every new name it stores, and most names are told apart by their length alone.
inline int is_secret_name_sized(const char *name, size_t length) {
  for (std::string_view s : secret_names)
    if (s.size() == length && memcmp(s.data(), name, length) == 0) return 1;
  return 0;
}
// 1 when `text` can stand between the double quotes of a key="value" line and be read back
// unchanged by the settings reader and by PHP's parse_ini_file: no CR, LF or double quote,
// and no "${" (PHP expands it, and rejects the whole file when it is not closed).
int value_fits_line(const char *text);

// The text to write between the quotes of a settings, pool or share file line. Scripts
// source these files with bash and the web GUI reads them with PHP's parse_ini_file, and
// both read "\\" as one backslash and "\$" as a dollar sign inside double quotes: so every
// backslash and dollar sign is written escaped, and neither reader expands, runs or joins
// anything. CR, LF and double quote (which would end the line) and the backquote (which
// bash runs and PHP keeps escaped: no escape reads back the same in both) become "_".
// `value` itself when nothing needs changing, else a copy in `spare`.
const char *settings_text(const char *value, std::string &spare);
// The value a settings line's quoted text stands for, as bash and PHP read it: "\\" and
// "\$" unescaped, every other backslash kept. `stored` itself or a copy in `spare`.
const char *settings_value(const char *stored, std::string &spare);
// The same for a state file (values and section names), which PHP and shell scripts read:
// also "${" becomes "$_", and every backslash is doubled: PHP (like a shell's double
// quotes) reads "\\" as one backslash, so it reads back exactly what is stored, and a name
// or value ending in a backslash never escapes its closing quote (PHP would reject the file).
const char *state_text(const char *value, std::string &spare);
