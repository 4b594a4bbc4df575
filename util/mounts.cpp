// The mount table. See mounts.h.
#include "util/mounts.h"

#include <cstdio>
#include <sstream>

#include "util/holders.h"

namespace {

// A field of /proc/mounts: blanks, tabs, newlines and backslashes come as \ooo.
std::string unescaped(const std::string &field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct mount_entry {
  std::string source, type;
};

// The last mount at dir: what a path shows is the mount on top.
mount_entry last_mount_in(const std::string &table, const char *dir) {
  std::istringstream in(table);
  std::string line;
  mount_entry found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, point, type;
    if (!(fields >> source >> point >> type)) continue;
    if (unescaped(point) == dir) found = {unescaped(source), type};
  }
  return found;
}

}  // namespace

std::string mount_table() {
  unique_file f(fopen("/proc/mounts", "re"));
  if (!f) return "";
  std::string table;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) table.append(buf, n);
  return table;
}

std::string mounted_type_in(const std::string &table, const char *dir) {
  return last_mount_in(table, dir).type;
}

std::string mounted_type(const char *dir) { return mounted_type_in(mount_table(), dir); }

std::string mounted_source_in(const std::string &table, const char *dir) {
  return last_mount_in(table, dir).source;
}

std::string mounted_source(const char *dir) { return mounted_source_in(mount_table(), dir); }
