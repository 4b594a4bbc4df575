// Line streams. See stream.h.
#include "util/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/holders.h"
#include "util/log.h"
#include "util/shell.h"

namespace {

// Opens the stream for the text already formatted into s->line.
bool open_text(stream *s) {
  if (strncmp(s->line, "exec ", 5) != 0) {
    s->file = fopen(s->line, "re");
    return s->file != nullptr;
  }
  unique_fd read_end, write_end;
  if (!make_pipe(read_end, write_end)) return false;
  s->pid = spawn_command(s->line, write_end.get());
  write_end.reset();
  if (s->pid < 0) return false;
  s->file = fdopen(read_end.get(), "r");
  if (!s->file) {
    wait_child(s->pid);
    return false;
  }
  (void)read_end.release();  // the FILE owns the descriptor now
  return true;
}

__attribute__((format(printf, 2, 0))) stream *open_v(bool to_log, const char *fmt, va_list ap) {
  auto *s = new stream();
  int n = vasprintf(&s->line, fmt, ap);
  if (n < 0) {
    delete s;
    return nullptr;
  }
  s->size = static_cast<size_t>(n) + 1;
  if (to_log) {
    const char *shown = strncmp(s->line, "exec ", 5) == 0 ? s->line + 5 : s->line;
    INFO("%s", shown);
  } else {
    DBG_AS("stream_open", "%s", s->line);
  }
  if (!open_text(s)) {
    int saved = errno;
    free(s->line);
    delete s;
    errno = saved;
    return nullptr;
  }
  return s;
}

size_t trim_end(char *text, size_t len) {
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) len--;
  text[len] = '\0';
  return len;
}

}  // namespace

stream *stream_open(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stream *s = open_v(false, fmt, ap);
  va_end(ap);
  return s;
}

stream *stream_open_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stream *s = open_v(true, fmt, ap);
  va_end(ap);
  return s;
}

ssize_t getline_trim(char **buffer, size_t *size, FILE *f) {
  ssize_t n = getline(buffer, size, f);
  if (n < 0) return -1;
  return static_cast<ssize_t>(trim_end(*buffer, static_cast<size_t>(n)));
}

ssize_t stream_getline(stream *s) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  return getline_trim(&s->line, &s->size, s->file);
}

ssize_t stream_getline_log(stream *s) {
  ssize_t n;
  while ((n = stream_getline(s)) == 0) {
  }
  if (n > 0) INFO("%s", s->line);
  return n;
}

int stream_close(stream *s) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  // Drain first, so a command is never cut off by a pipe closed under it.
  char buf[4096];
  while (fread(buf, 1, sizeof buf, s->file) > 0) {
  }
  fclose(s->file);  // the stream holder's own close: the FILE is the stream's, see stream.h
  int rc = s->status;
  if (s->pid > 0) {
    int status = wait_child(s->pid);
    rc = status < 0 ? -1 : exit_status(status);
  }
  free(s->held);
  free(s->line);
  delete s;
  return rc;
}

namespace {

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining_ms(int64_t deadline) {
  int64_t left = deadline - monotonic_ms();
  return left < 0 ? 0 : static_cast<int>(left);
}

void free_stream(stream *s) {
  if (s->file) fclose(s->file);
  free(s->held);
  free(s->line);
  delete s;
}

enum class bound_hit { none, time, size };

// A process descriptor for the command, so that one poll waits for its output or its end;
// -1 without one (no command, or a kernel without pidfd_open).
unique_fd command_pidfd(const stream *s) {
  return unique_fd(s->pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, s->pid, 0)) : -1);
}

// Hands the command's output to take(bytes, length) as it comes, until the command ended
// (its own end counts, not the pipe's: a child it left behind may hold the pipe), the pipe
// closed, take returned false, or the deadline passed; then what the pipe already holds.
// False when the deadline passed.
template <class Take>
bool read_output(stream *s, int pidfd, int64_t deadline, Take take) {
  int fd = fileno(s->file);
  char buf[4096];
  bool pipe_open = true, ended = s->pid <= 0, more = true, in_time = true;
  while (pipe_open && !ended && more) {
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = poll(p, pidfd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in_time = false;
      break;
    }
    if (p[0].revents) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        pipe_open = false;
      else
        more = take(buf, static_cast<size_t>(got));
    }
    if (pidfd >= 0 && p[1].revents) ended = true;
  }
  // What it wrote before it ended is in the pipe already.
  while (pipe_open && more) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    more = take(buf, static_cast<size_t>(got));
  }
  return in_time;
}

// Waits until the deadline for the command to end and reaps it: its wait status, or -1
// (with *killed set when the deadline passed and it was killed and reaped). The stream
// holds no child afterwards.
int reap_within(stream *s, int pidfd, int64_t deadline, bool *killed) {
  int status = -1;
  for (;;) {
    pid_t r = waitpid(s->pid, &status, WNOHANG);
    if (r == s->pid) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    int left = remaining_ms(deadline);
    if (left == 0) {
      kill(s->pid, SIGKILL);
      wait_child(s->pid);
      *killed = true;
      status = -1;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      usleep(10000);
    }
  }
  s->pid = -1;
  return status;
}

// Reads the command's whole output into *out within the limits and reaps it. The command's
// exit status, or -1 with *hit saying which bound it passed (it was killed and reaped).
int read_bounded(stream *s, const read_limits &limits, std::string *out, bound_hit *hit) {
  *hit = bound_hit::none;
  int64_t deadline = monotonic_ms() + limits.timeout_ms;
  unique_fd pidfd = command_pidfd(s);
  bool in_time = read_output(s, pidfd.get(), deadline, [&](const char *bytes, size_t length) {
    if (out->size() + length > limits.max_bytes) {
      *hit = bound_hit::size;
      return false;
    }
    out->append(bytes, length);
    return true;
  });
  if (!in_time) *hit = bound_hit::time;
  if (*hit != bound_hit::none) {
    kill(s->pid, SIGKILL);
    wait_child(s->pid);
    s->pid = -1;
    return -1;
  }
  bool killed = false;
  int status = reap_within(s, pidfd.get(), deadline, &killed);
  // The output ended; the command itself must end within the deadline too.
  if (killed) *hit = bound_hit::time;
  return status < 0 ? -1 : exit_status(status);
}

}  // namespace

read_limits tool_read_limits = {30000, 1 << 20};

stream *stream_open_bounded(bool to_log, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stream *s = open_v(to_log, fmt, ap);
  va_end(ap);
  if (!s || s->pid <= 0) return s;
  std::string shown = strncmp(s->line, "exec ", 5) == 0 ? s->line + 5 : s->line;
  std::string out;
  bound_hit hit;
  s->status = read_bounded(s, tool_read_limits, &out, &hit);
  fclose(s->file);
  s->file = nullptr;
  if (hit == bound_hit::time) {
    errno = ETIMEDOUT;
    ERR("%s: no end within %d ms: killed", shown.c_str(), tool_read_limits.timeout_ms);
  } else if (hit == bound_hit::size) {
    errno = EFBIG;
    ERR("%s: more than %zu bytes of output: killed", shown.c_str(), tool_read_limits.max_bytes);
  }
  // A cut listing would read as another one: a killed command's output is not read at all.
  if (hit != bound_hit::none) out.clear();
  if (!out.empty()) {
    s->held = static_cast<char *>(malloc(out.size()));
    if (s->held) {
      memcpy(s->held, out.data(), out.size());
      s->file = fmemopen(s->held, out.size(), "r");
    }
  }
  // Nothing to read (or no memory for it): an empty stream.
  if (!s->file) s->file = fopen("/dev/null", "re");
  if (!s->file) {
    free_stream(s);
    return nullptr;
  }
  return s;
}

int stream_close_within(stream *s, int timeout_ms, std::string *output, bool *killed) {
  if (killed) *killed = false;
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  constexpr size_t max_output = 1 << 20;
  int64_t deadline = monotonic_ms() + timeout_ms;
  unique_fd pidfd = command_pidfd(s);
  // Output past the cap is read and dropped, so the command never blocks on a full pipe.
  read_output(s, pidfd.get(), deadline, [&](const char *bytes, size_t length) {
    if (output && output->size() < max_output)
      output->append(bytes, std::min(length, max_output - output->size()));
    return true;
  });
  if (s->pid <= 0) {
    free_stream(s);
    return 0;
  }
  bool was_killed = false;
  int status = reap_within(s, pidfd.get(), deadline, &was_killed);
  if (killed) *killed = was_killed;
  free_stream(s);
  return status < 0 ? -1 : exit_status(status);
}
