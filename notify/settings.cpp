/*
 * Reads, checks and writes the notification settings. parse_settings starts from every default in
 * setting_defaults and lets a file value replace one only when check_setting accepts it. A
 * settings object therefore always holds every table key, and a bad or unknown line just leaves
 * the default. settings_text writes the full file in table order, while settings_ini writes a page
 * view with the password and the webhook URL reduced. check_setting is the single gate for both
 * loaded and posted values.
 */
#include "settings.h"

#include <cctype>

namespace notify {

const char *level_name(level l) {
  // Off, and any value outside the four enumerators, yields "OFF".
  switch (l) {
    case level::notice: return "NOTICE";
    case level::warning: return "WARNING";
    case level::critical: return "CRITICAL";
    case level::off: break;
  }
  return "OFF";
}

// Matches only the exact lowercase words; "Warning" or "" gives the fallback.
level level_from(std::string_view text, level fallback) {
  if (text == "notice") return level::notice;
  if (text == "warning") return level::warning;
  if (text == "critical") return level::critical;
  if (text == "off") return level::off;
  return fallback;
}

const std::string &settings::get(std::string_view key) const {
  static const std::string none;
  auto it = values.find(key);
  return it == values.end() ? none : it->second;
}

long long settings::number(std::string_view key) const {
  // A stored value that reads below zero, including the -1 fallback for an empty or unreadable
  // one, falls back to the table default; a key outside the table gives 0.
  long long v = number_or(get(key), -1);
  if (v >= 0) return v;
  for (const auto &d : setting_defaults)
    if (key == d.key) return number_or(d.value, 0);
  return 0;
}

settings parse_settings(std::string_view text) {
  settings s;
  // Defaults go in first because the loop below only replaces keys already present, which is how
  // unknown keys are dropped.
  for (const auto &d : setting_defaults) s.values[d.key] = d.value;
  for (auto &[k, v] : parse_flat(text))
    if (auto it = s.values.find(k); it != s.values.end() && check_setting(k, v).empty()) it->second = v;
  return s;
}

settings load_settings(const std::string &path) {
  std::string text;
  // An unreadable or absent file yields all defaults.
  if (!read_file(path, text)) text.clear();
  return parse_settings(text);
}

std::string settings_text(const settings &s) {
  std::string out = "# Generated settings:\r\n";
  // Written through s.get in table order, so every key appears once even if values somehow lacked
  // it.
  for (const auto &d : setting_defaults) out += settings_line(d.key, s.get(d.key));
  return out;
}

std::string settings_ini(const settings &s) {
  std::string out;
  for (const auto &d : setting_defaults) {
    std::string_view key = d.key;
    // The password becomes smtpPasswordSet yes or no, and the webhook URL becomes webhookOrigin;
    // every other key is passed as stored.
    if (key == secret_key) out += state_line("smtpPasswordSet", s.get(key).empty() ? "no" : "yes");
    else if (key == "webhookUrl") out += state_line("webhookOrigin", s.get(key).empty() ? "" : url_origin(s.get(key)));
    else out += state_line(key, s.get(key));
  }
  return out;
}

std::string url_origin(std::string_view url) {
  // Keeps scheme and authority: the host part is cut at the first '/', '?' or '#', and everything
  // up to the last '@' is dropped, so user and token never appear; text without "://" gives "(no
  // URL)".
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "(no URL)";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, scheme + 3)) + std::string(rest);
}

static bool all_digits(std::string_view v) {
  // At most nine digits, so any accepted number stays below 10^9; an empty value is rejected.
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Mail addresses as a list: letters, digits and the few marks addresses use; no blank
// inside one address, commas or blanks between them.
static bool address_list(std::string_view v) {
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("@._%+-, ").find(c) == std::string_view::npos)
      return false;
  return true;
}

// A host name or address for the relay: no blank, no option-like start.
static bool host_name(std::string_view v) {
  // Empty means no relay and passes; a leading '-' is refused.
  if (v.empty()) return true;
  if (v.front() == '-') return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]").find(c) == std::string_view::npos)
      return false;
  return true;
}

std::string check_setting(std::string_view key, std::string_view value) {
  // Unknown key, storability and length are tested before any per-key rule, so those reasons win.
  bool known = false;
  for (const auto &d : setting_defaults) known = known || key == d.key;
  if (!known) return "unknown setting";
  if (!storable(value)) return "a line end or a double quote cannot be stored";
  if (value.size() > 1024) return "too long";
  if (key.ends_with("Level"))
    return level_from(value, static_cast<level>(0)) == static_cast<level>(0)
               ? "must be notice, warning, critical or off" : "";
  if (key == "smtpPort")
    return all_digits(value) && number_or(value, 0) >= 1 && number_or(value, 0) <= 65535 ? "" : "must be a port number";
  if (key == "smtpTls")
    return value == "starttls" || value == "tls" || value == "off" ? "" : "must be starttls, tls or off";
  if (key == "webhookFormat")
    return value == "json" || value == "ntfy" || value == "gotify" || value == "slack"
               ? "" : "must be json, ntfy, gotify or slack";
  if (key == "webhookUrl")
    return value.empty() || value.starts_with("http://") || value.starts_with("https://")
               ? (value.find_first_of(" \t") == std::string_view::npos ? "" : "must not hold blanks")
               : "must begin with http:// or https://";
  if (key == "mailTo" || key == "mailFrom") return address_list(value) ? "" : "is not a mail address list";
  if (key == "smtpServer") return host_name(value) ? "" : "is not a host name";
  if (key == "smtpUser")
    return value.find_first_of(" \t") == std::string_view::npos ? "" : "must not hold blanks";
  // The temp and space thresholds must be plain digits, so empty is refused; space values above
  // 100 are refused as well, while 0 passes.
  if (key.starts_with("temp") || key.starts_with("space")) {
    if (!all_digits(value)) return "must be a number";
    if (key.starts_with("space") && number_or(value, 0) > 100) return "must be a percentage";
  }
  return "";
}

}  // namespace notify
