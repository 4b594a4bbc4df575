#include "smart.h"

#include <cctype>
#include <charconv>

namespace notify {

// The leading decimal number of s (after blanks), or -1.
static long long leading_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  long long v = -1;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() + i) return -1;
  return v;
}

static bool is_watched(int id) {
  for (const auto &a : watched_attributes)
    if (a.id == id) return true;
  return false;
}

static std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

smart_facts parse_smart(std::string_view text) {
  smart_facts f;
  size_t raw_column = std::string_view::npos;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.find("Device is in STANDBY mode") != std::string_view::npos) {
      f.standby = true;
      continue;
    }
    // ATA: "SMART overall-health self-assessment test result: PASSED"; SCSI and NVMe:
    // "SMART Health Status: OK".
    for (std::string_view tag : {std::string_view("self-assessment test result:"),
                                 std::string_view("SMART Health Status:")})
      if (size_t at = line.find(tag); at != std::string_view::npos)
        f.health = std::string(trimmed(line.substr(at + tag.size())));
    if (raw_column == std::string_view::npos) {
      if (line.starts_with("Current Drive Temperature:"))
        f.temperature = static_cast<int>(leading_number(line.substr(26)));
      else if (line.starts_with("Temperature:"))
        f.temperature = static_cast<int>(leading_number(line.substr(12)));
      if (size_t at = line.find("RAW_VALUE"); at != std::string_view::npos) raw_column = at;
      continue;
    }
    long long id = leading_number(line);
    if (id < 0 || line.size() <= raw_column) continue;
    long long raw = leading_number(line.substr(raw_column));
    if (raw < 0) continue;
    if (id == 190 || id == 194) f.temperature = static_cast<int>(raw);
    else if (is_watched(static_cast<int>(id))) f.counters[static_cast<int>(id)] = raw;
  }
  return f;
}

bool health_failing(std::string_view health) {
  return !health.empty() && health != "PASSED" && health != "OK";
}

}  // namespace notify
