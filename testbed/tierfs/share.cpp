/*
 * Keeps a cache of parsed share settings and uses it to pick the volume for each new entry, then
 * carries out share-level requests across every volume holding a copy. share_settings fills
 * settings_cache under settings_lock, and share_forget drops an entry so the next lookup rereads
 * the file. place walks plan_tiers in order, taking a pool directly or running the allocator over
 * the array disks that include and exclude allow, narrowed by the split level. share_remove and
 * share_move undo their earlier steps when a later volume fails.
 */
#include "share.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "log.h"
#include "view.h"

namespace tierfs {

namespace {

std::mutex settings_lock;
// std::less<> lets find take a string_view without building a string.
std::map<std::string, settings, std::less<>> settings_cache;

settings read_settings(std::string_view share) {
  std::string path = view().config_root + "/shares/" + std::string(share) + ".cfg";
  std::string text;
  // A missing or unreadable file leaves text empty, which parses to the defaults.
  if (unique_file f{fopen(path.c_str(), "re")}) {
    char buf[4096];
    size_t n;
    // Text stops growing once it reaches 1 MiB, passing that by less than one buffer at most.
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() < (1 << 20))
      text.append(buf, n);
  }
  return parse_settings(text);
}

// Whether the directory `rel` on volume v holds any entry.
bool has_entries(size_t v, const std::string &rel) {
  volume_dir dir(v);
  // A volume whose root cannot be opened counts as having no entries.
  unique_fd fd(!dir.fd ? -1 : openat(dir.fd.get(), at(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  unique_dir d(fdopendir(fd.get()));
  if (!d) return false;
  (void)fd.release();  // the DIR owns the descriptor now
  bool found = false;
  while (dirent *e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      found = true;
      break;
    }
  }
  return found;
}

// The first `depth` + 1 components of rel: the share and `depth` directories below it.
std::string prefix(const std::string &rel, int depth) {
  size_t pos = 0;
  // Example: rel "media/a/b/c", depth 1: the first find stops after "media", the second after "a",
  // giving "media/a"; with fewer components rel comes back whole.
  for (int i = 0; i <= depth; i++) {
    pos = rel.find('/', pos);
    if (pos == std::string::npos) return rel;
    if (i < depth) pos++;
  }
  return rel.substr(0, pos);
}

// `depth`: how many directories below the share the new entry's parent lies; -1 for the
// share itself, which no split level holds back.
int place(std::string_view share, const std::string &parent, int depth) {
  settings s = share_settings(share);
  const std::vector<volume> &vols = view().volumes;
  for (const tier &step : plan_tiers(s)) {
    if (!step.array) {
      int v = volume_index(step.pool);
      // A pool step is taken only for a known pool volume (disk 0) with free space above the
      // floor; otherwise the next step is tried.
      if (v >= 0 && vols[v].disk == 0 && volume_space(v).free > s.floor) return v;
      continue;
    }
    std::vector<size_t> disks;
    for (size_t v = 0; v < vols.size(); v++) {
      uint64_t bit = uint64_t{1} << vols[v].disk;
      // include 0 admits every data disk; exclude removes a disk even when include names it.
      if (vols[v].disk > 0 && (!s.include || (s.include & bit)) && !(s.exclude & bit))
        disks.push_back(v);
    }
    // Example: split level 1, new entry in "media/a" (depth 1) stays on disks holding "media/a";
    // in "media" (depth 0) any allowed disk may take it.
    if (s.split_level >= 0 && depth >= s.split_level) {
      // Below the split level a directory stays on the disks that already hold it; the
      // allocator chooses among them, and when all are past the floor the first one
      // still takes the file.
      std::string anchor = prefix(parent, s.split_level);
      std::vector<size_t> held;
      struct stat st;
      for (size_t v : disks)
        if (on_volume(v, anchor, &st) && S_ISDIR(st.st_mode)) held.push_back(v);
      if (!held.empty()) {
        std::vector<space> spaces;
        for (size_t v : held) spaces.push_back(volume_space(v));
        int i = allocate(s.allocator, spaces, s.floor);
        return static_cast<int>(held[i < 0 ? 0 : i]);
      }
    }
    std::vector<space> spaces;
    for (size_t v : disks) spaces.push_back(volume_space(v));
    int i = allocate(s.allocator, spaces, s.floor);
    // With no disk above the floor, the next step is tried, and after the last one -ENOSPC.
    if (i >= 0) return static_cast<int>(disks[i]);
  }
  return -ENOSPC;
}

}  // namespace

settings share_settings(std::string_view share) {
  {
    std::lock_guard lock(settings_lock);
    auto it = settings_cache.find(share);
    // Returns a copy, so no reference into the map outlives the lock.
    if (it != settings_cache.end()) return it->second;
  }
  // The file is read outside the lock; two threads missing at once both read it, and emplace keeps
  // whichever entry was stored first.
  settings s = read_settings(share);
  std::lock_guard lock(settings_lock);
  settings_cache.emplace(std::string(share), s);
  return s;
}

void share_forget(std::string_view share) {
  std::lock_guard lock(settings_lock);
  auto it = settings_cache.find(share);
  if (it != settings_cache.end()) settings_cache.erase(it);
}

int place_new(const std::string &rel) {
  std::string parent = parent_of(rel);
  if (parent.empty()) return -EPERM;  // the top level holds shares only
  int depth = 0;
  // depth counts the slashes in parent: "media" is 0, "media/a" is 1.
  for (char c : parent) depth += c == '/';
  return place(share_of(rel), parent, depth);
}

bool share_exclusive(std::string_view share, std::string *target) {
  // Bit 0 of the mask means pools; without them no share is exclusive, and only a top-level name
  // qualifies.
  if (!(view().mask & 1) || !is_share(share)) return false;
  settings s = share_settings(share);
  if (s.use_cache != "only" || s.pool.empty()) return false;
  int p = volume_index(s.pool);
  std::string name(share);
  struct stat st;
  // The pool must be a known pool volume holding the share as a directory.
  if (p < 0 || view().volumes[p].disk != 0 || !on_volume(p, name, &st) || !S_ISDIR(st.st_mode))
    return false;
  for (size_t v = 0; v < view().volumes.size(); v++)
    if (v != static_cast<size_t>(p) && on_volume(v, name)) return false;
  if (target) *target = view().mnt_root + "/" + s.pool + "/" + name;
  return true;
}

std::string share_locations(std::string_view share) {
  // Where its files are; an empty share is where its directory is.
  std::string name(share), with_files, all;
  for (size_t v : holders(name)) {
    const std::string &vol = view().volumes[v].name;
    all += (all.empty() ? "" : ",") + vol;
    if (has_entries(v, name)) with_files += (with_files.empty() ? "" : ",") + vol;
  }
  return with_files.empty() ? all : with_files;
}

int share_make(std::string_view share, mode_t mode, uid_t uid, gid_t gid, bool exist_ok) {
  if (!valid_component(share)) return -EINVAL;
  std::string name(share);
  // Forgetting first makes the next lookup, including the one in place, read the file afresh.
  share_forget(share);
  // Any volume already holding a directory of that name counts as existing.
  if (first_holder(name) >= 0) return exist_ok ? 0 : -EEXIST;
  int v = place(share, "", -1);
  if (v < 0) return v;
  volume_dir dir(v);
  int fd = dir.fd.get();
  if (fd < 0) return -EIO;
  // Only the permission bits are used, and with umask 0 in this process they land as given.
  if (mkdirat(fd, name.c_str(), mode & 07777) != 0) return -errno;
  if (fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    // If the owner cannot be set, the new directory is removed so no half-made share remains.
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    return -e;
  }
  logf(LOG_INFO, "share %s made on %s", name.c_str(), view().volumes[v].name.c_str());
  return 0;
}

int share_remove(std::string_view share) {
  if (!valid_component(share)) return -EINVAL;
  std::string name(share);
  share_forget(share);
  std::vector<size_t> hs = holders(name);
  if (hs.empty()) return -ENOENT;
  // Emptiness is checked on every holder before any is removed.
  for (size_t v : hs)
    if (has_entries(v, name)) return -ENOTEMPTY;
  std::vector<std::pair<size_t, struct stat>> removed;
  for (size_t v : hs) {
    struct stat st;
    volume_dir dir(v);
    // The stat is taken before removal so a rollback can recreate the directory with its mode and
    // owner.
    if (!dir.fd || fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      int e = !dir.fd ? EIO : errno;
      // All or nothing: what was removed comes back as it was.
      for (auto &[w, old] : removed) {
        volume_dir wdir(w);
        if (wdir.fd && mkdirat(wdir.fd.get(), name.c_str(), old.st_mode & 07777) == 0)
          fchownat(wdir.fd.get(), name.c_str(), old.st_uid, old.st_gid, AT_SYMLINK_NOFOLLOW);
      }
      return -e;
    }
    removed.push_back({v, st});
  }
  logf(LOG_INFO, "share %s removed", name.c_str());
  return 0;
}

int share_move(std::string_view from, std::string_view to) {
  if (!valid_component(from) || !valid_component(to)) return -EINVAL;
  std::string a(from), b(to);
  share_forget(from);
  share_forget(to);
  std::vector<size_t> hs = holders(a);
  if (hs.empty()) return -ENOENT;
  // Renaming to itself succeeds once the share is known to exist.
  if (a == b) return 0;
  // The new name must be absent on every volume, not only on the holders, so no copy merges into
  // an existing entry.
  for (size_t v = 0; v < view().volumes.size(); v++)
    if (on_volume(v, b)) return -EEXIST;
  std::vector<size_t> moved;
  for (size_t v : hs) {
    volume_dir dir(v);
    if (!dir.fd ||
        renameat2(dir.fd.get(), a.c_str(), dir.fd.get(), b.c_str(), RENAME_NOREPLACE) != 0) {
      int e = !dir.fd ? EIO : errno;
      // Volumes already renamed are renamed back.
      for (size_t w : moved) {
        volume_dir wdir(w);
        if (wdir.fd)
          renameat2(wdir.fd.get(), b.c_str(), wdir.fd.get(), a.c_str(), RENAME_NOREPLACE);
      }
      return -e;
    }
    moved.push_back(v);
  }
  logf(LOG_INFO, "share %s renamed to %s", a.c_str(), b.c_str());
  return 0;
}

}  // namespace tierfs
