// The daemon's lines in the system log. See syslog.h.
//
// A mark is the log file's inode and size before a request; the lines since are read from
// there, or from the start when the log was rotated in between (another inode, or a
// shorter file). A line still being written (no newline yet) is left for the next read,
// and the daemon's debug lines are never taken for its reason.
#include "syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "fd.h"
#include "ini.h"

namespace orvanctl {

const char system_log_path[] = "/var/log/syslog";

// The tag is the first word ending in ":" among the first few: "Dec 13 14:44:39 nas
// orvand[812]: ..." (traditional) and "2026-12-13T14:44:39.1+00:00 nas orvand[812]: ..."
// (high precision) both put it after the time stamp and the host.
bool daemon_message(std::string_view line, std::string_view &message) {
  size_t at = 0;
  for (int word = 0; word < 6 && at < line.size(); word++) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) return false;
    std::string_view w = line.substr(at, end - at);
    if (!w.empty() && w.back() == ':') {
      w.remove_suffix(1);
      if (size_t bracket = w.find('['); bracket != std::string_view::npos) {
        if (w.back() != ']') return false;
        w = w.substr(0, bracket);
      }
      if (w != "orvand") return false;
      message = line.substr(end + 1);
      return true;
    }
    at = end + 1;
    while (at < line.size() && line[at] == ' ') at++;
  }
  return false;
}

log_mark mark_log(const std::string &path) {
  log_mark m;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return m;
  m.ok = true;
  m.inode = st.st_ino;
  m.size = static_cast<uint64_t>(st.st_size);
  return m;
}

static std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line still being written
    std::string_view line = text.substr(0, end), msg;
    if (daemon_message(line, msg) && msg.substr(0, 7) != "debug: ") out.emplace_back(msg);
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> daemon_lines_since(const std::string &path, const log_mark &mark) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return {};
  off_t from = 0;
  if (mark.ok && st.st_ino == mark.inode && static_cast<uint64_t>(st.st_size) >= mark.size)
    from = static_cast<off_t>(mark.size);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd.get(), buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    from += n;
  }
  return messages(text);
}

std::vector<std::string> daemon_lines_last(const std::string &path, size_t n) {
  std::string text;
  if (!read_file(path, text)) return {};
  std::vector<std::string> all = messages(text);
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(n));
  return all;
}

std::vector<std::string> refusal_lines(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l != "client closed the connection" && l.rfind("orvand: HTTP/", 0) != 0) out.push_back(l);
  return out;
}

}  // namespace orvanctl
