// The script writers. Each builds its fragment whole and writes all of it, through the one
// send loop, to whatever current_connection holds at that moment (a post owed its status
// line gets it first: response.h); the writers hold the state lock (a thread that owns a
// taken connection is its only writer), so a fragment is never interleaved with another
// writer's, and a short write never cuts one off.
//
// Every text is escaped for the JavaScript string it lands in (a title or a name is posted,
// a log line is a program's raw output): the six characters that would end or bend the
// string get a backslash, and so does a "/" or "!" right after a "<", which could otherwise
// close the script element the string lives in.
#include "daemon/script.h"

#include <sys/types.h>

#include <cstring>
#include <string>

#include "daemon/query.h"
#include "daemon/response.h"
#include "util/io.h"
#include "util/log.h"
#include "util/text.h"

namespace {

int write_script(int fd, const std::string &s) {
  ssize_t n = write_all(fd, s.data(), s.size());
  return n == static_cast<ssize_t>(s.size()) ? static_cast<int>(n) : -1;
}

// `text` as a double-quoted JavaScript string literal, quotes included.
std::string js_string(const char *text) {
  std::string s = "\"";
  for (const char *p = text; *p; p++) {
    switch (*p) {
      case '\b': s += "\\b"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '"':
      case '\'':
      case '\\':
        s += '\\';
        s += *p;
        break;
      case '<':
        // "</script" or "<!--" in a program's output would end or derail the script
        // element; "<\/" and "<\!" are the same string to JavaScript.
        s += '<';
        if (p[1] == '/' || p[1] == '!') s += '\\';
        break;
      default: s += *p;
    }
  }
  s += '"';
  return s;
}

}  // namespace

int write_title(const char *title) {
  if (!title) return 0;
  DBG("write_title: %s", printable(title).c_str());
  return write_script(response_connection(),
                      "<script>document.title=" + js_string(title) + ";</script>");
}

int replace_name_query(const char *text) {
  DBG("replace_name_query: %s", printable(text).c_str());
  return write_script(response_connection(), "<script>replaceName(" + js_string(text) + ");</script>");
}

int replace_origin(const char *scheme, const char *host, const char *port) {
  std::string origin = std::string(scheme) + "://" + host;
  bool default_port = (strcmp(scheme, "http") == 0 && strcmp(port, "80") == 0) ||
                      (strcmp(scheme, "https") == 0 && strcmp(port, "443") == 0);
  if (!default_port) origin += std::string(":") + port;
  return write_script(response_connection(),
                      "<script>replaceOrigin(" + js_string(origin.c_str()) + ");</script>");
}

std::string log_script(const char *line) {
  return "<script>addLog(" + js_string(line) + ");</script>";
}

int write_log(const char *line) {
  return write_log_to(response_connection(), line);  // read once: another thread may hand it on
}

int write_log_to(int fd, const char *line) {
  if (fd == -1) return -1;
  std::string s = log_script(line);
  DBG_AS("write_log", "%s\n", s.c_str());
  return write_script(fd, s);
}
