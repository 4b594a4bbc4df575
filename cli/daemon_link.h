// Talking to the daemon as the web GUI does: one HTTP/1.1 POST of form fields to /update
// over /var/run/orvand.socket, the per-boot token from var.ini as the field csrf_token.
// The answer says only accepted (200) or refused (500); what happened is read from the
// state files afterwards, why a request was refused from the system log.
#pragma once

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"

namespace orvanctl {

extern const char daemon_socket[];
extern const char state_dir[];

using fields = std::vector<std::pair<std::string, std::string>>;

enum class post_status {
  accepted,     // 200
  refused,      // 500: the daemon refused the command (its reason is in the system log)
  no_daemon,    // nothing listens on the socket
  failed,       // any other answer, or the connection broke; see error
  interrupted,  // *stop was set before the answer came; the command goes on in the daemon
};

struct post_result {
  post_status status = post_status::failed;
  std::string error;     // for people, when failed or no_daemon
  unique_fd connection;  // with keep_open: the connection, after the status line
};

// The body the GUI would send: the fields url-encoded in order, the token last.
std::string form_body(const fields &f, const std::string &token);

// Posts the fields with the token. With keep_open the connection is handed back after the
// status line (a start keeps it until the start is over); otherwise it is read to its end.
// stop: a flag a signal handler sets; waiting for the answer's end gives up when it is set
// (the command goes on in the daemon).
post_result post(const fields &f, const std::string &token, bool keep_open = false,
                 const volatile sig_atomic_t *stop = nullptr);

// Whether the daemon's socket is there (a reader of state files checks this instead of
// connecting: an empty connection would put a line in the daemon's log).
bool socket_present();

// The status code of a response's first line ("HTTP/1.1 500 ..." -> 500), or 0.
int status_code(const std::string &status_line);

// Reads a connection to its end (the daemon closes it when the command is over), or until
// *stop is set.
void drain(int fd, const volatile sig_atomic_t *stop = nullptr);

}  // namespace orvanctl
