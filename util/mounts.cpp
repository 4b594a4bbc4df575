// The mount table. See mounts.h.
#include "util/mounts.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/holders.h"

namespace {

// A field of /proc/mounts: blanks, tabs, newlines and backslashes come as \ooo.
std::string unescaped(const std::string &field) {
  // Only a backslash followed by a digit 0 to 3 and two octal digits is decoded, which keeps the
  // value within a byte. For example, "\040" gives 0*64+4*8+0 = 32, a space, so "/mnt/my\040disk"
  // reads "/mnt/my disk". Anything else, including a lone backslash, is copied as it stands.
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
    // Each matching line overwrites found, so the last one listed wins. Source and mount point are
    // unescaped, and the type is kept raw. Lines with fewer than three fields are skipped.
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

// Each call reads the table anew. To ask several questions of one snapshot, take one mount_table()
// and use the _in forms.
std::string mounted_type(const char *dir) { return mounted_type_in(mount_table(), dir); }

std::string mounted_source_in(const std::string &table, const char *dir) {
  return last_mount_in(table, dir).source;
}

std::string mounted_source(const char *dir) { return mounted_source_in(mount_table(), dir); }

bool path_under(const std::string &path, const std::string &dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // "/" holds everything; otherwise the next character must end a component.
  return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

namespace {

std::string link_target(const std::string &link) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink does not end its text with a nul, so its count bounds the string. A failure gives "",
  // which lies under no nonempty dir.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool holds(const std::string &pid_dir, const std::string &dir) {
  for (const char *link : {"cwd", "root", "exe"})
    if (path_under(link_target(pid_dir + "/" + link), dir)) return true;
  unique_dir fds(opendir((pid_dir + "/fd").c_str()));
  // A process whose fd directory cannot be opened, because it has exited or is not permitted, is
  // judged on the three links alone.
  if (!fds) return false;
  while (dirent *e = readdir(fds.get()))
    if (e->d_name[0] != '.' && path_under(link_target(pid_dir + "/fd/" + e->d_name), dir))
      return true;
  return false;
}

// The process's short name, with anything that could end a line or a quoted value shown
// as '?': a process names itself.
std::string process_name(const std::string &pid_dir) {
  std::string name;
  unique_file f(fopen((pid_dir + "/comm").c_str(), "re"));
  if (f) {
    char buf[64];  // the kernel keeps 15 characters
    name.assign(buf, fread(buf, 1, sizeof buf, f.get()));
  }
  if (!name.empty() && name.back() == '\n') name.pop_back();
  for (char &c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') c = '?';
  return name.empty() ? "?" : name;
}

}  // namespace

std::vector<std::string> processes_using(const std::string &dir, const char *proc) {
  std::vector<std::pair<long, std::string>> found;
  unique_dir all(opendir(proc));
  if (!all) return {};
  while (dirent *e = readdir(all.get())) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    // Only entries named wholly by a positive decimal number count as processes; strtol must
    // consume the whole name.
    if (pid <= 0 || *end) continue;
    std::string pid_dir = std::string(proc) + "/" + e->d_name;
    if (holds(pid_dir, dir)) found.emplace_back(pid, process_name(pid_dir));
  }
  // Pairs sort by pid first, as numbers, so pid 99 comes before pid 100.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto &[pid, name] : found) out.push_back(name + " (" + std::to_string(pid) + ")");
  return out;
}
