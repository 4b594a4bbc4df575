// The notifications settings file on the boot volume (/boot/config/notify.cfg): which
// deliveries take which levels, the mail relay, the webhook, the thresholds. Written the way
// the daemon writes its settings (a header, key="value" lines with CR LF, through a ".new"
// file and a rename), with mode 0600 because it holds the SMTP password.
#pragma once

#include <string>
#include <string_view>

#include "ini.h"

namespace notify {

inline constexpr char settings_path[] = "/boot/config/notify.cfg";

enum class level { notice = 1, warning = 2, critical = 3, off = 4 };

// "NOTICE", "WARNING", "CRITICAL" (subjects, the system log, the GUI's list).
const char *level_name(level l);
// "notice", "warning", "critical", "off" (settings), else fallback.
level level_from(std::string_view text, level fallback);

struct setting_default {
  const char *key, *value;
};
// Every key the file may hold, in file order, with its default.
inline constexpr setting_default setting_defaults[] = {
    {"mailLevel", "warning"},  {"mailTo", ""},          {"mailFrom", ""},
    {"smtpServer", ""},        {"smtpPort", "587"},     {"smtpTls", "starttls"},
    {"smtpUser", ""},          {"smtpPassword", ""},    {"webhookLevel", "warning"},
    {"webhookUrl", ""},        {"webhookFormat", "json"}, {"guiLevel", "warning"},
    {"tempWarning", "45"},     {"tempCritical", "55"},  {"spaceWarning", "90"},
    {"spaceCritical", "95"},
};
// The one key never shown, logged or listed.
inline constexpr char secret_key[] = "smtpPassword";

struct settings {
  keys values;  // every key of setting_defaults, defaults filled in
  const std::string &get(std::string_view key) const;
  long long number(std::string_view key) const;
};

// The file's keys over the defaults; keys outside the table are ignored.
settings load_settings(const std::string &path);
settings parse_settings(std::string_view text);
// The file's text for these settings (every table key, in order).
std::string settings_text(const settings &s);

// The settings as the Settings page may see them, key="value" lines for the top of
// alerts.ini: never the password (only whether one is set), and of the webhook URL only its
// origin (a URL often carries its token).
std::string settings_ini(const settings &s);

// "https://host:port" of a URL: what a log line or a page may show of it (no path, query
// or user).
std::string url_origin(std::string_view url);

// Checks one posted key and value; an empty result means it may be stored, else the reason.
std::string check_setting(std::string_view key, std::string_view value);

}  // namespace notify
