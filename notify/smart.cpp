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

bool record_baselines(smart_baselines &b, const std::map<std::string, smart_facts> &now) {
  bool changed = false;
  for (const auto &[ident, f] : now)
    for (const auto &[id, value] : f.counters) {
      auto &kept = b[ident];
      auto it = kept.find(id);
      if (it != kept.end() && it->second == value) continue;
      kept[id] = value;
      changed = true;
    }
  return changed;
}

void apply_baselines(const smart_baselines &b, std::map<std::string, smart_facts> &into) {
  for (const auto &[ident, counters] : b) {
    auto &f = into[ident];
    for (const auto &[id, value] : counters) f.counters.try_emplace(id, value);
  }
}

std::string baselines_text(const smart_baselines &b) {
  std::string out;
  for (const auto &[ident, counters] : b)
    for (const auto &[id, value] : counters)
      out += ident + "\t" + std::to_string(id) + "\t" + std::to_string(value) + "\n";
  return out;
}

smart_baselines parse_baselines(std::string_view text) {
  smart_baselines b;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t t1 = line.find('\t'), t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t1 == 0 || t2 == std::string_view::npos) continue;
    long long id = -1, value = -1;
    auto field = line.substr(t1 + 1, t2 - t1 - 1), rest = line.substr(t2 + 1);
    auto [p1, e1] = std::from_chars(field.data(), field.data() + field.size(), id);
    auto [p2, e2] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (e1 != std::errc() || p1 != field.data() + field.size() || e2 != std::errc() ||
        p2 != rest.data() + rest.size() || id < 0 || id > 255 || !is_watched(static_cast<int>(id)) || value < 0)
      continue;
    b[std::string(line.substr(0, t1))][static_cast<int>(id)] = value;
  }
  return b;
}

}  // namespace notify
