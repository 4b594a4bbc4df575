// The accept loop: one connection at a time, one request per connection, all on the main
// thread. A long command therefore delays every later request; that is the design, since
// a command runs under the state lock anyway. A client, though, cannot: reading its request,
// writing to it and closing it are each bounded (request.h).
//
// The socket's and the loop's error lines belong to main, which runs both.
#include "daemon/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "daemon/query.h"
#include "daemon/request.h"
#include "util/holders.h"
#include "util/log.h"

int open_request_socket(const char *path) {
  unique_fd held(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = held.get();
  if (fd < 0) {
    ERR_AS("main", "socket");
    return -1;
  }
  unlink(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    ERR_AS("main", "bind");
    return -1;
  }
  memcpy(addr.sun_path, path, len);
  // The family field and the path, without the terminator.
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), addr_len) < 0) {
    ERR_AS("main", "bind");
    return -1;
  }
  if (chmod(path, 0666) < 0) {
    ERR_AS("main", "chmod");
    return -1;
  }
  if (listen(fd, 10) < 0) {
    ERR_AS("main", "listen");
    return -1;
  }
  return held.release();  // the accept loop's for the life of the process
}

void serve_connection(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ERR_AS("main", "accept");
    sleep(1);
    return;
  }
  // A client that stops reading makes a write fail after a while instead of stalling the
  // loop for good; one that reads, however long a command streams, is never cut.
  timeval stall{send_stall_ms / 1000, (send_stall_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  current_connection = fd;
  handle_request(fd);
  // a command may have taken the connection over (then the slot holds -1)
  if (unique_fd left = take_fd(current_connection)) close_connection(std::move(left));
}

void accept_loop(int listen_fd) {
  for (;;) serve_connection(listen_fd);
}
