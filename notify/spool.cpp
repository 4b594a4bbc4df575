#include "spool.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ini.h"

namespace notify {

std::vector<spooled> spool_list(const std::string &dir) {
  std::vector<spooled> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    size_t dot = name.find('.');
    if (dot != 10 || name.ends_with(".new")) continue;
    std::string kind = name.substr(dot + 1);
    if (kind != "mail" && kind != "webhook") continue;
    out.push_back({dir + "/" + name, kind});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const spooled &a, const spooled &b) { return a.path < b.path; });
  return out;
}

bool spool_add(const std::string &dir, const std::string &kind, const std::string &payload, size_t max,
               std::vector<std::string> &dropped) {
  auto files = spool_list(dir);
  long long next = 1;
  if (!files.empty()) {
    std::string last = files.back().path.substr(dir.size() + 1, 10);
    next = number_or(last, 0) + 1;
  }
  char name[32];
  snprintf(name, sizeof name, "%010lld.", next);
  int err = replace_file(dir + "/" + name + kind, payload, 0600);
  if (err) {
    errno = err;
    return false;
  }
  size_t count = 1;
  for (const auto &f : files) count += f.kind == kind;
  for (const auto &f : files) {
    if (count <= max) break;
    if (f.kind != kind) continue;
    if (unlink(f.path.c_str()) == 0) dropped.push_back(f.path);
    count--;
  }
  return true;
}

}  // namespace notify
