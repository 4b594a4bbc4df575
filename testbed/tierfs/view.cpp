/*
 * Builds the process-wide union_view at start-up and answers path questions against it. view_open
 * reads the roots from the environment, lists the wanted disks from the mask and the pools from
 * the pool files, and keeps those mounted at that moment. Each later lookup opens the volume's
 * root afresh through volume_dir, which checks the device number so a volume no longer showing its
 * file system is treated as absent. holders, first_holder and list_dir scan volumes in slot order,
 * so earlier volumes come first.
 */
#include "view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "log.h"

namespace tierfs {

namespace {

// The mount points of /proc/self/mountinfo, with its octal escapes undone.
std::set<std::string> mount_points() {
  std::set<std::string> out;
  unique_file f(fopen("/proc/self/mountinfo", "re"));
  if (!f) return out;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f.get()) > 0) {
    // id parent major:minor root mountpoint ...
    const char *p = line;
    // Skips four space-separated fields to reach the fifth, the mount point.
    for (int field = 0; field < 4 && p; field++) {
      p = strchr(p, ' ');
      if (p) p++;
    }
    if (!p) continue;
    std::string mp;
    for (; *p && *p != ' ' && *p != '\n'; p++) {
      // Only a backslash and three octal digits, the first 0 to 3, is decoded, keeping the byte
      // within 255; "\040" becomes a space.
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
          p[3] <= '7') {
        mp += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        mp += *p;
      }
    }
    out.insert(mp);
  }
  free(line);
  return out;
}

bool is_mounted(const std::set<std::string> &mps, const std::string &path) {
  char real[PATH_MAX];
  // realpath resolves symbolic links so a linked path matches its mountinfo entry; a path that
  // does not exist counts as unmounted.
  return realpath(path.c_str(), real) && mps.count(real);
}

// Pool names from the pool files, in version order; subpools are part of their pool.
std::vector<std::string> pool_names(const std::string &dir) {
  std::vector<std::string> names;
  unique_dir d(opendir(dir.c_str()));
  if (!d) return names;
  while (dirent *e = readdir(d.get())) {
    std::string n = e->d_name;
    // At least one character must come before ".cfg".
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".cfg") != 0) continue;
    n.resize(n.size() - 4);
    // Names containing "~" or starting with a dot are skipped.
    if (n.find('~') != std::string::npos || n[0] == '.') continue;
    names.push_back(n);
  }
  // The directory is closed before sorting.
  d.reset();
  // strverscmp orders digit runs by value, so "cache2" comes before "cache10".
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return strverscmp(a.c_str(), b.c_str()) < 0;
  });
  return names;
}

const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  // An empty variable counts as unset.
  return v && *v ? v : fallback;
}

}  // namespace

union_view &view() {
  static union_view v;
  return v;
}

int view_open(uint64_t mask) {
  union_view &v = view();
  v.mnt_root = env_or("TIERFS_MNT_ROOT", "/mnt");
  v.config_root = env_or("TIERFS_CONFIG_ROOT", "/boot/config");
  v.mask = mask;
  clock_gettime(CLOCK_REALTIME, &v.started);
  std::set<std::string> mps = mount_points();
  std::vector<volume> want;
  for (int n = 1; n <= max_disk; n++)
    if (mask & (uint64_t{1} << n)) want.push_back({"disk" + std::to_string(n), n, "", 0});
  if (mask & 1)
    for (const std::string &p : pool_names(v.config_root + "/pools")) want.push_back({p, 0, "", 0});
  for (volume &vol : want) {
    vol.path = v.mnt_root + "/" + vol.name;
    // An unmounted volume is left out quietly; only a mounted one that is not a directory fails
    // the whole open.
    if (!is_mounted(mps, vol.path)) continue;
    struct stat st;
    if (stat(vol.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      logf(LOG_ERR, "cannot open %s: %m", vol.path.c_str());
      v.volumes.clear();
      return -1;
    }
    // volume_dir compares against this to tell the path still shows the same file system.
    vol.dev = st.st_dev;
    v.volumes.push_back(vol);
  }
  return 0;
}

volume_dir::volume_dir(size_t v) {
  const volume &vol = view().volumes[v];
  // O_NOFOLLOW refuses a root that has become a symbolic link; the O_PATH descriptor serves the
  // *at calls and fstat.
  fd.reset(open(vol.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // A failure or a different device leaves fd empty, which callers treat as the volume being
  // absent.
  if (fd && (fstat(fd.get(), &st) != 0 || st.st_dev != vol.dev)) fd.reset();
}

std::string rel_path(const char *path) {
  while (*path == '/') path++;
  return path;
}

std::string_view share_of(std::string_view rel) { return rel.substr(0, rel.find('/')); }

bool is_share(std::string_view rel) {
  // "media" is a share; "media/a" and "" are not.
  return !rel.empty() && rel.find('/') == std::string_view::npos;
}

std::string parent_of(const std::string &rel) {
  size_t slash = rel.rfind('/');
  // A top-level name has parent "", which place_new refuses.
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool on_volume(size_t v, const std::string &rel, struct stat *st) {
  struct stat tmp;
  if (!st) st = &tmp;
  volume_dir dir(v);
  // AT_SYMLINK_NOFOLLOW stats a link itself, so a dangling link still counts as present.
  return dir.fd && fstatat(dir.fd.get(), at(rel), st, AT_SYMLINK_NOFOLLOW) == 0;
}

int first_holder(const std::string &rel, struct stat *st) {
  struct stat tmp;
  if (!st) st = &tmp;
  for (size_t v = 0; v < view().volumes.size(); v++)
    if (on_volume(v, rel, st) && (!is_share(rel) || S_ISDIR(st->st_mode)))
      return static_cast<int>(v);
  return -1;
}

std::vector<size_t> holders(const std::string &rel) {
  std::vector<size_t> out;
  struct stat st;
  for (size_t v = 0; v < view().volumes.size(); v++)
    if (on_volume(v, rel, &st) && (!is_share(rel) || S_ISDIR(st.st_mode))) out.push_back(v);
  return out;
}

int list_dir(const std::string &rel, std::vector<dir_entry> &out) {
  std::set<std::string> seen;
  // The root always exists, even with no volume readable.
  bool any = rel.empty(), notdir = false;
  for (size_t v = 0; v < view().volumes.size(); v++) {
    volume_dir dir(v);
    unique_fd fd(!dir.fd ? -1 : openat(dir.fd.get(), at(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      // A file on some volume makes the result ENOTDIR rather than ENOENT when no volume has a
      // directory there.
      if (dir.fd && errno == ENOTDIR) notdir = true;
      continue;
    }
    unique_dir d(fdopendir(fd.get()));
    if (!d) continue;
    (void)fd.release();  // the DIR owns the descriptor now
    any = true;
    while (dirent *e = readdir(d.get())) {
      std::string n = e->d_name;
      // seen keeps the first volume's entry; later duplicates are dropped.
      if (n == "." || n == ".." || seen.count(n)) continue;
      mode_t type = DTTOIF(e->d_type);
      // Where d_type is not filled in, the type comes from fstatat; an entry that vanished
      // meanwhile is skipped.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = st.st_mode & S_IFMT;
      }
      // At the root only directories are listed, since only directories are shares.
      if (rel.empty() && type != S_IFDIR) continue;
      seen.insert(n);
      out.push_back({n, type});
    }
  }
  if (!any) return notdir ? -ENOTDIR : -ENOENT;
  return 0;
}

int make_parents(size_t v, const std::string &rel) {
  volume_dir vd(v);
  int fd = vd.fd.get();
  if (fd < 0) return -EIO;
  // Visits each ancestor of rel, shortest first: "media/a/f" gives "media" then "media/a"; the
  // last component itself is not made.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string dir = rel.substr(0, slash);
    struct stat st;
    if (fstatat(fd, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
      continue;
    }
    // A missing ancestor is copied from the first volume that has it, with its mode and owner.
    if (first_holder(dir, &st) < 0) return -ENOENT;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    // EEXIST is let through, since another thread may make it between the stat and here.
    if (mkdirat(fd, dir.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return -errno;
    if (fchownat(fd, dir.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  }
  return 0;
}

std::string proc_path(const volume_dir &dir, const std::string &rel) {
  // A path through /proc/self/fd for calls that take only a path; it resolves only while dir stays
  // open.
  std::string p = "/proc/self/fd/" + std::to_string(dir.fd.get());
  if (!rel.empty()) p += "/" + rel;
  return p;
}

space volume_space(size_t v) {
  struct statvfs s;
  volume_dir dir(v);
  if (!dir.fd || fstatvfs(dir.fd.get(), &s) != 0) return {};
  // Both figures are in f_frsize units, f_bavail being blocks free to unprivileged users; a volume
  // that cannot be opened reports zero, which no allocator picks.
  return {uint64_t(s.f_bavail) * s.f_frsize, uint64_t(s.f_blocks) * s.f_frsize};
}

int volume_index(std::string_view name) {
  for (size_t v = 0; v < view().volumes.size(); v++)
    if (view().volumes[v].name == name) return static_cast<int>(v);
  return -1;
}

}  // namespace tierfs
