// The send loop. See io.h.
#include "util/io.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename Transfer>
ssize_t send_all(size_t len, Transfer transfer) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = transfer(done);
    // An interrupted transfer is retried with done unchanged, so it restarts from the same point.
    if (n < 0 && errno == EINTR) continue;
    // A zero or failing transfer returns its own result and drops the count already moved.
    if (n <= 0) return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t write_all(int fd, const char *buf, size_t len) {
  return send_all(len, [&](size_t done) { return write(fd, buf + done, len - done); });
}

ssize_t sendfile_all(int fd, int file, size_t len) {
  // With a null offset, sendfile advances file's own offset, so each pass resumes where the last
  // one stopped.
  return send_all(len, [&](size_t done) { return sendfile(fd, file, nullptr, len - done); });
}
