// Publication and events. See publish.h.
//
// The publisher never takes the state lock: it only reads state files, and update_ini
// replaces them by rename, so whatever it opens is one complete version.
#include "state/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/io.h"
#include "util/log.h"
#include "util/stream.h"

namespace {

constexpr size_t inotify_buffer = 0x44000;
constexpr size_t response_buffer = 4096;

// The channels of the daemon's own state files (cpuload's heartbeat posts every second by
// itself). Other programs' files in the directory are theirs to keep published.
constexpr const char *own_channels[] = {"var", "disks", "devs", "users", "shares", "sec", "sec_nfs",
                                        "checks"};
constexpr long long republish_period_ms = 1000;

// Milliseconds of a clock that only ever moves forward at the rate of time: nothing that
// sets or slews the clocks makes the check stop or run wild.
long long raw_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The connection, or an empty holder after the log line.
unique_fd connect_nginx() {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ERR_AS("publish", "socket");
    return fd;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, nginx_socket, sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    // the web server may not run yet; the next change heals it
    DBG_AS("publish", "connect");
    fd.reset();
  }
  return fd;
}

// Reads and drops the response; it carries nothing the daemon acts on.
void drain_response(int fd) {
  char buf[response_buffer];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ERR_AS("publish", "read");
      return;
    }
    if (n == 0) return;
    got += static_cast<size_t>(n);
  }
  ERR_AS("publish", "response too damn long");
}

// The send loop with publish's error line for a failed transfer, on behalf of `func`.
ssize_t logged(const char *func, ssize_t n) {
  if (n < 0) ERR_AS(func, "write");
  return n;
}

}  // namespace

bool is_plain_name(const char *name) {
  if (!*name) return false;
  for (const char *p = name; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("._-", *p)) return false;
  return true;
}

void for_each_event_name(const char *buf, size_t len, const std::function<void(const char *)> &fn) {
  size_t off = 0;
  while (len - off >= sizeof(inotify_event)) {
    inotify_event ev;
    memcpy(&ev, buf + off, sizeof ev);
    size_t name_len = ev.len;
    const char *name = buf + off + sizeof ev;
    if (name_len > len - off - sizeof ev) break;  // a record cut short: nothing more to trust
    // the name is padded with NULs within its length; one that fills it is no name
    if (name_len > 0 && strnlen(name, name_len) < name_len) fn(name);
    off += sizeof ev + name_len;
  }
}

int channel_info_empty(const char *response) {
  std::string_view r(response);
  // "HTTP/1.1 404 Not Found": the status code is the second word of the first line
  size_t sp = r.find(' ');
  if (!r.starts_with("HTTP/") || sp == std::string_view::npos || r.size() < sp + 4) return -1;
  std::string_view code = r.substr(sp + 1, 3);
  if (code == "404") return 1;
  if (code != "200") return -1;
  size_t at = r.find("\"messages\":");
  if (at == std::string_view::npos) return -1;
  std::string_view n = r.substr(at + strlen("\"messages\":"));
  while (n.starts_with(' ')) n.remove_prefix(1);
  if (n.empty() || !isdigit(static_cast<unsigned char>(n[0]))) return -1;
  size_t digits = 0;
  while (digits < n.size() && isdigit(static_cast<unsigned char>(n[digits]))) digits++;
  return n.substr(0, digits) == "0" ? 1 : 0;
}

int publish(const char *dir, const char *name) {
  // The name goes into the request line to the web server: only plain names get there.
  if (!is_plain_name(name)) {
    INFO("publish: not a plain file name, not published: %s", name);
    return -1;
  }
  std::string path = std::string(dir) + "/" + name;
  DBG("%s", path.c_str());
  unique_fd sock = connect_nginx();
  if (!sock) return -1;

  unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    ERR("open");
    return -1;
  }
  struct stat st;
  if (fstat(file.get(), &st) < 0) {
    ERR("stat");
    return -1;
  }
  std::string channel = name;
  if (size_t dot = channel.rfind('.'); dot != std::string::npos) channel.resize(dot);

  char *header = nullptr;
  int rc = -1;
  if (asprintf(&header,
               "POST /pub/%s?buffer_length=1 HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n"
               "Content-Length: %lu\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Connection: close\r\n\r\n",
               channel.c_str(), static_cast<unsigned long>(st.st_size)) < 0) {
    ERR("asprintf");
  } else if (logged("do_send", write_all(sock.get(), header, strlen(header))) <= 0) {
    ERR("send header");
  } else if (st.st_size > 0 && logged("do_sendfile", sendfile_all(sock.get(), file.get(), static_cast<size_t>(st.st_size))) <= 0) {
    ERR("send data");
  } else {
    rc = 0;
  }
  free(header);
  file.reset();
  if (rc == 0) drain_response(sock.get());
  return rc;
}

void publish_all(const char *dir) {
  unique_dir d(opendir(dir));
  if (!d) {
    ERR_AS("signal_nginx", "opendir: %s %m", dir);
    return;
  }
  while (struct dirent *e = readdir(d.get())) {
    size_t n = strlen(e->d_name);
    if (n > 4 && strcmp(e->d_name + n - 4, ".ini") == 0) publish(dir, e->d_name);
  }
}

namespace {

// Asks the web server about one channel: 1 empty, 0 holds a message, -1 no answer.
int channel_empty(const char *channel) {
  unique_fd sock = connect_nginx();
  if (!sock) return -1;
  char request[256];
  int len = snprintf(request, sizeof request,
                     "GET /pub/%s HTTP/1.1\r\nHost: localhost\r\nAccept: text/json\r\n"
                     "Connection: close\r\n\r\n",
                     channel);
  if (len < 0 || static_cast<size_t>(len) >= sizeof request) return -1;
  if (write_all(sock.get(), request, static_cast<size_t>(len)) <= 0) return -1;
  char buf[response_buffer];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(sock.get(), buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return channel_info_empty(buf);
}

}  // namespace

void republish_lost(const char *dir) {
  for (const char *channel : own_channels) {
    std::string name = std::string(channel) + ".ini";
    std::string path = std::string(dir) + "/" + name;
    // not written yet: nothing to heal, and no error line every second
    if (access(path.c_str(), F_OK) != 0) continue;
    int empty = channel_empty(channel);
    if (empty < 0) return;  // the web server is not there (or says nothing useful) now
    if (empty == 1) {
      DBG("%s: the web server lost it", channel);
      publish(dir, name.c_str());
    }
  }
}

void pinotify_publish() {
  unique_fd held(inotify_init1(IN_CLOEXEC));
  int fd = held.get();
  if (fd < 0) {
    ERR("inotify_init: %s", state_dir);
    return;
  }
  int wd = inotify_add_watch(fd, state_dir, IN_MOVED_TO);
  if (wd < 0) {
    ERR("inotify_add_watch: %s", state_dir);
    return;
  }
  // aligned for the event records read into it
  auto *buf = static_cast<char *>(aligned_alloc(alignof(inotify_event), inotify_buffer));
  long long next_check = 0;
  for (;;) {
    if (raw_ms() >= next_check) {
      republish_lost(state_dir);
      next_check = raw_ms() + republish_period_ms;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::clamp(next_check - raw_ms(), 0LL, republish_period_ms) + 1));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = buf && ready > 0 ? read(fd, buf, inotify_buffer) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ERR("inotify read: %s", state_dir);
      break;
    }
    for_each_event_name(buf, static_cast<size_t>(n), [](const char *name) { publish(state_dir, name); });
  }
  free(buf);
  inotify_rm_watch(fd, wd);
}
