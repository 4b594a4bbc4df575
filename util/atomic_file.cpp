// The atomic file writer. See atomic_file.h.
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace {

constexpr char boot_volume[] = "/boot/";

// fsyncs the directory holding `path`, so that a rename in it is on the medium.
void sync_directory(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) fsync(d.get());
}

}  // namespace

bool sync_file_and_directory(const char *path) {
  unique_fd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f || fsync(f.get()) != 0) return false;
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d && fsync(d.get()) == 0;
}

bool sync_file_system(const char *path) {
  unique_fd f(::open(path, O_RDONLY | O_CLOEXEC));
  return f && syncfs(f.get()) == 0;
}

bool same_content(const char *a, const char *b) {
  unique_fd fa(::open(a, O_RDONLY | O_CLOEXEC));
  if (!fa) return false;
  unique_fd fb(::open(b, O_RDONLY | O_CLOEXEC));
  if (!fb) return false;
  struct stat sa, sb;
  if (fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size)
    return false;
  size_t n = static_cast<size_t>(sa.st_size);
  if (n == 0) return true;
  bool equal = false;
  void *ma = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fa.get(), 0);
  void *mb = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fb.get(), 0);
  if (ma != MAP_FAILED && mb != MAP_FAILED) equal = memcmp(ma, mb, n) == 0;
  if (ma != MAP_FAILED) munmap(ma, n);
  if (mb != MAP_FAILED) munmap(mb, n);
  return equal;
}

bool file_holds(const char *path, const char *text, size_t size) {
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != size)
    return false;
  // Read in pieces, comparing as it goes; one byte more than expected shows a file that
  // grew since the fstat.
  char piece[16384];
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == size;
    if (static_cast<size_t>(n) > size - done ||
        memcmp(piece, text + done, static_cast<size_t>(n)) != 0)
      return false;
    done += static_cast<size_t>(n);
  }
}

atomic_file::~atomic_file() {
  f_.reset();
  if (pending_) unlink(temp_.c_str());
}

int atomic_file::open(const char *path) {
  path_ = path;
  temp_ = path_ + ".new";
  f_.reset(fopen(temp_.c_str(), "we"));
  if (!f_) return -errno;
  pending_ = true;
  return 0;
}

int atomic_file::commit(const char *func, replace_rule rule) {
  // A full disk shows up only when the buffered text is written out: never move a
  // half-written file into place.
  FILE *f = f_.get();
  bool ok = f && fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
  int e = errno;
  if (f_.close() != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    // The error flag of an earlier failed write outlives its errno: a failure is never 0.
    if (e == 0) e = EIO;
    errno = e;
    ERR_AS(func, "write: %s", temp_.c_str());
    return -e;  // the destructor removes the new file
  }
  if (rule == only_when_changed) {
    if (same_content(temp_.c_str(), path_.c_str())) {
      DBG_AS(func, "unlinking: %s", temp_.c_str());
      if (unlink(temp_.c_str()) < 0) {
        e = errno;
        ERR_AS(func, "unlink: %s", temp_.c_str());
        return -e;  // still pending: the destructor tries again
      }
      pending_ = false;
      return 0;
    }
    DBG_AS(func, "renaming: %s", temp_.c_str());
  }
  if (rename(temp_.c_str(), path_.c_str()) < 0) {
    e = errno;
    ERR_AS(func, "rename: %s %s", temp_.c_str(), path_.c_str());
    return -e;  // the destructor removes the new file
  }
  pending_ = false;
  if (path_.compare(0, strlen(boot_volume), boot_volume) == 0) sync_directory(path_);
  return 0;
}
