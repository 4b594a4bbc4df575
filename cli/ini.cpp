// Reading state files. See ini.h.
//
// Lenient on purpose: a line that is neither a header nor a key is skipped, not an error,
// since the client must keep working against a daemon that adds keys or sections. A file
// is read whole before it is parsed; the daemon replaces its files by rename, so one read
// sees one version.
#include "ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

namespace orvanctl {

// One key line, or false for anything else (blank lines, comments, broken lines).
static bool key_line(std::string_view line, ini_key &out) {
  size_t eq = line.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  out.key.assign(key);
  out.value.assign(value);
  return true;
}

// The name of a ["name"] (or [name]) header line, or false.
static bool section_line(std::string_view line, std::string &name) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  std::string_view inner = line.substr(1, line.size() - 2);
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"')
    inner = inner.substr(1, inner.size() - 2);
  name.assign(inner);
  return true;
}

template <typename Fn>
static void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

ini_flat parse_flat(std::string_view text) {
  ini_flat keys;
  each_line(text, [&](std::string_view line) {
    ini_key k;
    if (key_line(line, k)) keys.push_back(std::move(k));
  });
  return keys;
}

std::vector<ini_section> parse_sections(std::string_view text) {
  std::vector<ini_section> sections;
  each_line(text, [&](std::string_view line) {
    std::string name;
    ini_key k;
    if (section_line(line, name))
      sections.push_back({std::move(name), {}});
    else if (!sections.empty() && key_line(line, k))
      sections.back().keys.push_back(std::move(k));
  });
  return sections;
}

const std::string *ini_section::get(std::string_view key) const {
  for (const ini_key &k : keys)
    if (k.key == key) return &k.value;
  return nullptr;
}

const std::string *find(const ini_flat &keys, std::string_view key) {
  for (const ini_key &k : keys)
    if (k.key == key) return &k.value;
  return nullptr;
}

std::string value_or(const ini_flat &keys, std::string_view key, std::string_view fallback) {
  const std::string *v = find(keys, key);
  return v ? *v : std::string(fallback);
}

bool read_file(const std::string &path, std::string &out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace orvanctl
