// The holders' free functions. See holders.h.
#include "util/holders.h"

#include <fcntl.h>

// Atomic exchange leaves -1 behind, so only one concurrent taker receives the descriptor.
unique_fd take_fd(std::atomic<int> &slot) { return unique_fd(slot.exchange(-1)); }

bool make_pipe(unique_fd &read_end, unique_fd &write_end) {
  int fds[2];
  // On failure neither holder is touched.
  if (pipe2(fds, O_CLOEXEC) < 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}
