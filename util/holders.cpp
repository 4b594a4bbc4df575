// Owning holders. See holders.h. The only close(2), fclose(3) and closedir(3) calls of the
// daemon's resources live here.
#include "util/holders.h"

#include <fcntl.h>
#include <unistd.h>

void unique_fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int unique_fd::close() {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

unique_fd take_fd(std::atomic<int> &slot) { return unique_fd(slot.exchange(-1)); }

bool make_pipe(unique_fd &read_end, unique_fd &write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void unique_file::reset(FILE *f) {
  if (f_ && f_ != f) fclose(f_);
  f_ = f;
}

int unique_file::close() {
  FILE *f = release();
  return f ? fclose(f) : 0;
}

void unique_dir::reset(DIR *d) {
  if (d_ && d_ != d) closedir(d_);
  d_ = d;
}
