/*
 * Reads and writes the key="value" files shared with the daemon. Parsing runs each_line, which
 * splits on LF and trims trailing CR, blanks and tabs, then split_line for the key and value;
 * parse_flat and parse_sections differ only in how they treat section headers. storable guards
 * what the line writers emit, and replace_file swaps whole files in through a .new copy.
 */
#include "ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace notify {

const std::string &section::get(std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid.
  static const std::string none;
  auto it = values.find(key);
  return it == values.end() ? none : it->second;
}

static void trim_end(std::string_view &s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
}

// One key="value" (or key=value) line; false when the line holds none.
static bool split_line(std::string_view line, std::string &key, std::string &value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
  while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
  while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
  if (k.empty()) return false;
  // The value runs from the first to the last quote: key="a"b" gives a"b; a single quote takes the
  // rest of the line; an unquoted value keeps any blanks after the =.
  if (size_t q = v.find('"'); q != std::string_view::npos) {
    size_t last = v.rfind('"');
    v = last > q ? v.substr(q + 1, last - q - 1) : v.substr(q + 1);
  }
  key.assign(k);
  value.assign(v);
  return true;
}

template <typename Fn>
static void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    trim_end(line);
    fn(line);
  }
}

keys parse_flat(std::string_view text) {
  keys out;
  std::string k, v;
  each_line(text, [&](std::string_view line) {
    // Keys under headers are kept, so all sections merge into one map and a later duplicate wins.
    if (line.empty() || line.front() == '#' || line.front() == '[') return;
    if (split_line(line, k, v)) out[k] = v;
  });
  return out;
}

std::vector<section> parse_sections(std::string_view text) {
  std::vector<section> out;
  std::string k, v;
  each_line(text, [&](std::string_view line) {
    // Both [name] and ["name"] are accepted; a repeated name starts a second section instead of
    // extending the first.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
      out.push_back({std::string(name), {}});
      return;
    }
    if (out.empty() || line.empty() || line.front() == '#') return;
    if (split_line(line, k, v)) out.back().values[k] = v;
  });
  return out;
}

bool read_file(const std::string &path, std::string &out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // errno is saved around close so the caller sees the read's error; only reaching end of file
  // counts as success.
  int err = errno;
  close(fd);
  errno = err;
  return n == 0;
}

int replace_file(const std::string &path, std::string_view text, unsigned mode) {
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // O_CREAT leaves the mode of a .new that a crash left behind; a secret needs its own.
  int err = fchmod(fd, mode) < 0 ? errno : 0;
  size_t done = 0;
  while (!err && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes becomes EIO so the loop cannot spin.
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the new name refers to data already on disk; a failing close also
  // counts as an error.
  if (!err && fsync(fd) < 0) err = errno;
  if (close(fd) < 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) < 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  size_t slash = path.rfind('/');
  // "notify.cfg" gives ".", "/x" gives "/", "/a/b" gives "/a"; syncing that directory keeps the
  // rename, and its outcome does not change the result.
  std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  if (int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  return 0;
}

bool storable(std::string_view value) {
  // NUL is tested on its own because the literal passed to find_first_of ends at its first NUL.
  return value.find_first_of("\r\n\"") == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

static std::string line(std::string_view key, std::string_view value, std::string_view end) {
  std::string out(key);
  out += "=\"";
  if (storable(value)) out += value;
  out += "\"";
  out += end;
  return out;
}

std::string state_line(std::string_view key, std::string_view value) { return line(key, value, "\n"); }
std::string settings_line(std::string_view key, std::string_view value) { return line(key, value, "\r\n"); }

long long number_or(std::string_view text, long long fallback) {
  long long v = 0;
  if (text.empty()) return fallback;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x", "-3" and values beyond the long long range all return fallback.
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return fallback;
  return v;
}

}  // namespace notify
