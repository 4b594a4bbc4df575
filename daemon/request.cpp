// The HTTP front end: one request per connection, read with explicit limits.
//
// Lines are peeked at and only their own bytes consumed, so that nothing of a body is
// consumed with the headers; a line holds at most 8191 characters (line_capacity with its
// terminator) and a body must stay below 128 KiB, so a request costs at most two line buffers and
// one body. Only two headers matter: Content-Length (the last one counts) and Content-Type (the
// first one's first word). Three paths exist: "update" runs a posted field list, "update.htm" and
// "logging.htm" send a page from page_dir and then run the fields, so the script fragments a
// command writes follow the page in the same response. Everything else is 404.
//
// Every response closes the connection. Error responses carry their status text as a
// text/plain body and are logged as "orvand: <status line>".
#include "daemon/request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/query.h"
#include "util/holders.h"
#include "util/io.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"

// A posted value may be as long as a request line, no longer.
static_assert(max_value_length == line_capacity - 1);

namespace {

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using heap_chars = std::unique_ptr<char[], free_deleter>;

heap_chars alloc_chars(size_t n) { return heap_chars(static_cast<char *>(malloc(n))); }

unsigned request_count;

bool header_is(std::string_view word, std::string_view name) {
  if (word.size() != name.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (tolower(static_cast<unsigned char>(word[i])) !=
        tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// atol's reading of a number (leading white space, a sign, digits up to the first other
// character), saturating instead of overflowing.
long long parse_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t used = 0;
  std::optional<uint64_t> v = leading_number(s.substr(i), &used, LLONG_MAX);
  // a run of digits too long for the type saturates
  long long n = v ? static_cast<long long>(*v)
                : i < s.size() && isdigit(static_cast<unsigned char>(s[i])) ? LLONG_MAX
                                                                            : 0;
  return negative ? -n : n;
}

// The request line for the debug line: the query string's secret fields masked, up to the
// protocol (a blank inside a value must not let its rest through), control bytes escaped.
std::string redacted_request_line(const char *line) {
  const char *q = strchr(line, '?');
  if (!q) return printable(line);
  const char *end = strrchr(q, ' ');
  if (end && strncmp(end + 1, "HTTP/", 5) != 0) end = nullptr;
  std::string query(q + 1, end ? static_cast<size_t>(end - q - 1) : strlen(q + 1));
  return printable((std::string(line, static_cast<size_t>(q + 1 - line)) +
                    redacted_fields(query.c_str()) + (end ? end : ""))
                       .c_str());
}

// A header line for the debug line: one that names a secret field anywhere (a Referer with
// the form in its query, a cookie) shows only its header name.
std::string redacted_header(const char *line) {
  if (!mentions_secret(line)) return printable(line);
  const char *rest = line + strspn(line, " ");
  return std::string(rest, word_len(rest)) + " ***";
}

}  // namespace

read_deadline deadline_after(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool wait_readable(int fd, read_deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int timeout = left.count() > INT_MAX ? -1
                  : left.count() > 0     ? static_cast<int>(left.count())
                                         : 0;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // an error shows in the read that follows
  }
}

int read_line(int fd, char *buf, size_t capacity, read_deadline deadline) {
  // What is queued is peeked at in chunks and only the line's own bytes are consumed, so a
  // body stays in the socket for its read; the deadline is checked before each wait, so a
  // client cannot hold the loop longer than the deadline whatever it sends or keeps back.
  // A descriptor that is no socket is read a byte at a time to the same effect.
  size_t i = 0;
  bool after_cr = false;
  bool peekable = true;
  char chunk[4096];
  for (;;) {
    if (!wait_readable(fd, deadline)) {
      INFO("client too slow: request not read in time");
      return -1;
    }
    ssize_t n = -1;
    if (peekable) {
      n = recv(fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) peekable = false;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (!peekable) n = read(fd, chunk, 1);
    if (n <= 0) {
      INFO("client closed the connection");
      return -1;
    }
    // The same walk as byte by byte: the byte after a CR lands in the CR's place, and a
    // LF there becomes the terminator.
    size_t used = 0;
    int result = -2;  // -2: the line goes on in the next chunk
    while (used < static_cast<size_t>(n) && result == -2) {
      char c = chunk[used++];
      if (after_cr) {
        after_cr = false;
        buf[i] = c;
        if (c != '\n') {
          result = -1;
          break;
        }
        buf[i] = '\0';
        result = static_cast<int>(i);
        break;
      }
      if (i == capacity) {
        used--;  // not part of the line
        result = -3;
        break;
      }
      buf[i] = c;
      if (c == '\r')
        after_cr = true;
      else
        i++;
    }
    if (peekable && used > 0 && read(fd, chunk, used) != static_cast<ssize_t>(used)) {
      INFO("client closed the connection");
      return -1;
    }
    if (result == -1) {
      ERR("CR without LF");
      return -1;
    }
    if (result == -3) break;
    if (result >= 0) return result;
    if (i == capacity && !after_cr) break;
  }
  ERR("input line too long");
  send_status(fd, http_413);
  return -1;
}

int handle_request(int fd) {
  heap_chars inbuf = alloc_chars(line_capacity);
  if (!inbuf) {
    ERR("out of memory for inbuf");
    send_status(fd, http_500);
    return -1;
  }
  read_deadline deadline = deadline_after(request_read_ms);
  if (read_line(fd, inbuf.get(), line_capacity, deadline) < 0) return -1;
  request_count++;
  if (debug_enabled(__func__))
    log_debug(__func__, "request %i: %s", static_cast<int>(request_count),
              redacted_request_line(inbuf.get()).c_str());

  heap_chars extra = alloc_chars(line_capacity);
  if (!extra) {
    ERR("out of memory for extra");
    send_status(fd, http_500);
    return -1;
  }
  long long content_length = 0;
  heap_chars content_type;
  for (int lines = 0;; lines++) {
    int len = read_line(fd, extra.get(), line_capacity, deadline);
    if (len < 0) return -1;
    if (len == 0) break;
    if (lines == max_header_lines) {
      ERR("too many header lines");
      send_status(fd, http_413);
      return -1;
    }
    DBG("extra: %s", redacted_header(extra.get()).c_str());
    const char *rest = extra.get() + strspn(extra.get(), " ");
    std::string_view name(rest, word_len(rest));
    if (name.empty()) {
      send_status(fd, http_400);
      return 0;
    }
    bool is_length = header_is(name, "Content-Length:");
    if (!is_length && !header_is(name, "Content-Type:")) continue;
    rest = next_word(rest);
    std::string_view value(rest, word_len(rest));
    if (value.empty()) {
      send_status(fd, http_400);
      return 0;
    }
    if (is_length) {
      content_length = parse_length(value);
      // A negative length is no size: refuse it before anything trusts it.
      if (content_length < 0) {
        send_status(fd, http_400);
        return 0;
      }
    } else if (!content_type) {
      content_type.reset(strndup(value.data(), value.size()));
      if (!content_type) {
        ERR("out of memory for content_type");
        send_status(fd, http_500);
        return -1;
      }
    }
  }

  char *line = inbuf.get();
  if (strncmp(line, "GET ", 4) == 0) {
    request_target t = get_filename(line + 4);
    send_file(fd, t.path, t.query, nullptr);
    return 0;
  }
  if (strncmp(line, "POST ", 5) != 0) {
    send_status(fd, http_501);
    return 0;
  }

  request_target t = get_filename(line + 5);
  if (content_length >= max_body) {
    send_status(fd, http_413);
    return 0;
  }
  size_t size = static_cast<size_t>(content_length);
  heap_chars body = alloc_chars(size + 1);
  if (!body) {
    ERR("not enough memory to allocate postdata");
    return -1;
  }
  for (size_t got = 0; got < size;) {
    if (!wait_readable(fd, deadline)) {
      INFO("client too slow: request not read in time");
      return -1;
    }
    ssize_t n = read(fd, body.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ERR("postdata read");
      return -1;
    }
    if (n == 0) return -1;
    got += static_cast<size_t>(n);
  }
  body[size] = '\0';
  if (debug_enabled(__func__))
    log_debug(__func__, "postdata %i: %s", static_cast<int>(size),
              printable(redacted_fields(body.get()).c_str()).c_str());

  // A substring test, so "application/x-www-form-urlencoded;charset=UTF-8" written
  // without a space passes as well.
  if (content_type && strstr(content_type.get(), "application/x-www-form-urlencoded"))
    send_file(fd, t.path, t.query, body.get());
  else
    send_status(fd, http_501);
  return 0;
}

request_target get_filename(char *text) {
  while (*text == ' ') text++;
  if (char *sp = strchr(text, ' ')) *sp = '\0';  // drops the protocol version
  while (*text == '/') text++;
  char *query;
  if (char *q = strchr(text, '?')) {
    *q = '\0';
    query = q + 1;
  } else {
    // The path's own terminator: decoding never writes past it, so it stays "".
    query = text + strlen(text);
  }
  url_decode(text);
  if (debug_enabled(__func__))
    log_debug(__func__, "fname: %s querystring: %s", printable(text).c_str(),
              printable(redacted_fields(query).c_str()).c_str());
  return {text, query};
}

unique_fd take_current_connection() {
  unique_fd conn = take_fd(current_connection);
  if (conn && take_owed_status()) send_header(conn.get(), http_200, 0);
  return conn;
}

void send_file(int fd, const char *path, char *query, char *body) {
  if (strcmp(path, "update") == 0) {
    if (!body || !*body) {
      send_status(fd, http_501);
    } else {
      owe_status();
      int rc = exec_queries(body);
      bool owed = take_owed_status();
      // A command that took the connection over (a start, a titled script) answered it as
      // it took it and is its only writer now; it may have closed it already, its number
      // free for another file.
      if (current_connection != fd) return;
      // A command that wrote into the response sent a 200 ahead of its output already.
      if (!owed) return;
      if (rc >= 0)
        send_header(fd, http_200, 0);
      else
        send_status(fd, http_500);
    }
    return;
  }

  if (strcmp(path, "update.htm") != 0 && strcmp(path, "logging.htm") != 0) {
    DBG("notfound: %s", printable(path).c_str());
    send_status(fd, http_404);
    return;
  }

  std::string file = std::string(page_dir) + "/" + path;
  unique_fd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in || fstat(in.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
    send_status(fd, http_500);
    return;
  }
  send_header(fd, http_200, -1);
  // 0 before the end: the file shrank under us; the page is incomplete either way.
  if (st.st_size > 0 && sendfile_all(fd, in.get(), static_cast<size_t>(st.st_size)) <= 0) {
    ERR("sendfile: %s", file.c_str());
    return;
  }
  if (query && *query) exec_queries(query);
  if (body && *body) exec_queries(body);
}

int close_connection(unique_fd conn) {
  int fd = conn.get();
  shutdown(fd, SHUT_WR);
  // The peer gets a moment to take the response and close; one that never closes is closed
  // on, so it cannot keep the next client waiting.
  read_deadline deadline = deadline_after(close_drain_ms);
  char drained[4096];
  for (;;) {
    if (!wait_readable(fd, deadline)) {
      DBG("close_connection: the peer did not close in time");
      break;
    }
    ssize_t n = read(fd, drained, sizeof drained);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) DBG("close_connection: %s", strerror(errno));
    break;
  }
  return 0;
}
