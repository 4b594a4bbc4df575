// Status lines, headers and the status owed to a post. See response.h.
#include "daemon/response.h"

#include <atomic>
#include <cstring>
#include <string>

#include "daemon/query.h"
#include "util/io.h"
#include "util/log.h"

namespace {

// Set by the accept thread; cleared by whichever writer answers first.
std::atomic<bool> status_owed{false};

}  // namespace

int send_header(int fd, const char *status, int length) {
  std::string h = status;
  h += "Server: orvan\r\n";
  h += "Connection: close\r\n";
  h += "Cache-Control: no-cache\r\n";
  h += strcmp(status, http_200) == 0 ? "Content-Type: text/html; charset=utf-8\r\n"
                                     : "Content-Type: text/plain\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "X-Frame-Options: SAMEORIGIN\r\n";
  h += "\r\n";
  return static_cast<int>(write_all(fd, h.data(), h.size()));
}

void send_status(int fd, const char *status) {
  // The log line carries the status line without its CR LF, which has no place in a log.
  INFO("orvand: %.*s", static_cast<int>(strcspn(status, "\r")), status);
  const char *text = status + strlen("HTTP/1.1 ");
  size_t len = strcspn(text, "\r");
  send_header(fd, status, static_cast<int>(len));
  write_all(fd, text, len);
}

void owe_status() { status_owed = true; }

bool take_owed_status() { return status_owed.exchange(false); }

int response_connection() {
  int fd = current_connection;
  if (fd != -1 && take_owed_status()) send_header(fd, http_200, -1);
  return fd;
}
