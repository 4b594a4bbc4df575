// The daemon's own lines in the system log. The daemon tells nobody why it refused a
// command except the system log ("cmdStart: already started"), so the client reads the
// log file the NAS's syslog daemon writes, /var/log/syslog: it notes the file's end before
// a request and afterwards reads what the daemon wrote since. A line is the daemon's when
// its tag is "orvand" or "orvand[pid]", whatever time stamp format precedes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanctl {

extern const char system_log_path[];

// The message of a log line whose tag is the daemon's; false for other programs' lines.
bool daemon_message(std::string_view line, std::string_view &message);

// Where the log ends now (inode and size), to read what comes after.
struct log_mark {
  bool ok = false;
  ino_t inode = 0;
  uint64_t size = 0;
};
log_mark mark_log(const std::string &path);

// The daemon's messages written after the mark (from the start of a new file when the log
// was rotated meanwhile), debug lines left out.
std::vector<std::string> daemon_lines_since(const std::string &path, const log_mark &mark);
// The daemon's last n messages in the file.
std::vector<std::string> daemon_lines_last(const std::string &path, size_t n);

// The reasons in what the daemon logged during a request: its lines without the ones every
// request may cause (a closed connection, the error status it answered).
std::vector<std::string> refusal_lines(const std::vector<std::string> &lines);

}  // namespace orvanctl
