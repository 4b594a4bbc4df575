// Form posts to the daemon. See daemon_link.h.
//
// One connection per post, closed by the daemon after its answer. The head is read a byte
// at a time so that a command that keeps the connection (the array start) can hand the
// rest of it to its caller untouched; a body that carried a password is wiped as soon as
// it is sent. An interrupt (Ctrl-C) ends every wait for the daemon at once.
#include "daemon_link.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "text.h"

namespace orvanctl {

const char daemon_socket[] = "/var/run/orvand.socket";
const char state_dir[] = "/var/local/orvan";

std::string form_body(const fields &f, const std::string &token) {
  std::string body;
  for (const auto &[name, value] : f) {
    body += url_encode(name);
    body += '=';
    body += url_encode(value);
    body += '&';
  }
  body += "csrf_token=" + url_encode(token);
  return body;
}

static unique_fd connect_to(const char *path, int &err) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return fd;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    err = errno;
    fd.reset();
  }
  return fd;
}

static bool send_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int status_code(const std::string &line) {
  size_t sp = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || sp == std::string::npos || line.size() < sp + 4) return 0;
  uint64_t code = 0;
  return parse_u64(std::string_view(line).substr(sp + 1, 3), code, 100, 599)
             ? static_cast<int>(code)
             : 0;
}

void drain(int fd, const volatile sig_atomic_t *stop) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR && !(stop && *stop)) continue;
    if (n <= 0) return;
  }
}

// Reads the header block, one byte at a time so nothing after it is consumed; the status
// line into out. False when the connection ends first.
static bool read_head(int fd, std::string &status, const volatile sig_atomic_t *stop) {
  std::string line;
  bool first = true;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR && !(stop && *stop)) continue;
    if (n <= 0) return false;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      // A command may write script fragments for the page (a renamed share) before the
      // answer's status line: the status line is where "HTTP/1." starts.
      size_t at = line.rfind("HTTP/1.");
      status = at == std::string::npos ? line : line.substr(at);
      first = false;
    } else if (line.empty()) {
      return true;
    }
    line.clear();
  }
}

post_result post(const fields &f, const std::string &token, bool keep_open,
                 const volatile sig_atomic_t *stop) {
  post_result r;
  int err = 0;
  unique_fd fd = connect_to(daemon_socket, err);
  if (!fd) {
    r.status = err == ENOENT || err == ECONNREFUSED ? post_status::no_daemon : post_status::failed;
    r.error = format("cannot connect to %s: %s", daemon_socket, strerror(err));
    return r;
  }
  std::string body = form_body(f, token);
  std::string head = format(
      "POST /update HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %zu\r\n"
      "Connection: close\r\n\r\n",
      body.size());
  bool sent =
      send_all(fd.get(), head.data(), head.size()) && send_all(fd.get(), body.data(), body.size());
  wipe(body);  // it may carry a password
  std::string status;
  if (!sent || !read_head(fd.get(), status, stop)) {
    if (stop && *stop) {
      r.status = post_status::interrupted;
      return r;
    }
    r.error = "the daemon closed the connection without an answer";
    return r;
  }
  int code = status_code(status);
  if (code == 200) {
    r.status = post_status::accepted;
  } else if (code == 500) {
    r.status = post_status::refused;
  } else {
    r.error = "the daemon answered " + status;
    return r;
  }
  if (keep_open)
    r.connection = std::move(fd);
  else
    drain(fd.get(), stop);
  return r;
}

bool socket_present() {
  struct stat st;
  return stat(daemon_socket, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace orvanctl
