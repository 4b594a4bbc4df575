// orvand: the storage-management daemon. It takes no options: its behaviour follows the
// settings files and the requests it is sent over its socket.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "daemon/init.h"
#include "daemon/listener.h"
#include "daemon/pidfile.h"
#include "util/log.h"

int main(int argc, char **argv) {
  int opt = getopt(argc, argv, "d:");
  if (opt != -1) {
    ERR("invalid option: %c", opt);
    exit(1);
  }
  // A browser that went away must make a write fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);

  // Before the socket, the state files or the driver are touched: a second daemon changes
  // nothing.
  pid_t holder = 0;
  pid_file_fd = lock_pid_file(pid_file_path, &holder);
  if (pid_file_fd == -1) {
    fprintf(stderr, "orvand: already running (pid %d)\n", static_cast<int>(holder));
    INFO("already running (pid %d)", static_cast<int>(holder));
    exit(1);
  }
  if (pid_file_fd < 0) {
    fprintf(stderr, "orvand: cannot lock %s\n", pid_file_path);
    exit(1);
  }
  write_pid_file(pid_file_fd, getpid());

  int listen_fd = open_request_socket(request_socket_path);
  if (listen_fd < 0) exit(1);
  init_dyncntnt();
  accept_loop(listen_fd);
}
