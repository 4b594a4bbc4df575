// Following a long job. See watch.h.
//
// The channel only says when to look: what is shown is always var.ini as read from its
// file, so a late or lost publication can delay a line but never show a wrong one. Without
// the web server it falls back to reading the file each second. SIGINT and SIGTERM set a
// flag and interrupt the wait; the job goes on in the daemon, and the client says so.
#include "watch.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel.h"
#include "daemon_link.h"
#include "text.h"

namespace orvanctl {

volatile sig_atomic_t interrupted = 0;

static void on_signal(int) { interrupted = 1; }

void catch_interrupts() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting poll or read returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool read_var(ini_flat &var) {
  std::string text;
  std::string path = std::string(state_dir) + "/var.ini";
  if (!read_file(path, text)) {
    fprintf(stderr, "orvanctl: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  var = parse_flat(text);
  return true;
}

static int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// When to look again: as soon as the channel carries a new var.ini, or after a second
// without one (no web server, a lost publication). What is read is always the file, which
// the daemon replaces whole: a channel's message can be older than the file (the newest
// message a subscriber gets first may predate the change it was told about).
class updates {
 public:
  updates() { open(); }
  // Waits for the next change (at most a second) and reads var.ini; false when interrupted.
  bool next(ini_flat &var) {
    int64_t until = now_ms() + 1000;
    for (;;) {
      if (interrupted) return false;
      if (!chan_ && now_ms() - last_try_ > 5000) open();
      int left = static_cast<int>(until - now_ms());
      if (left <= 0) break;
      pollfd p{chan_.get(), POLLIN, 0};
      int n = poll(chan_ ? &p : nullptr, chan_ ? 1 : 0, left);
      if (n < 0 && errno == EINTR) return false;
      if (n <= 0) break;
      char buf[65536];
      ssize_t got = read(chan_.get(), buf, sizeof buf);
      if (got <= 0) {
        chan_.reset();
        continue;
      }
      bool message = !stream_.feed(std::string_view(buf, static_cast<size_t>(got))).empty();
      if (!stream_.good()) chan_.reset();
      if (message) break;
    }
    std::string text;
    if (read_file(std::string(state_dir) + "/var.ini", text)) var = parse_flat(text);
    return !interrupted;
  }

 private:
  void open() {
    last_try_ = now_ms();
    stream_ = event_stream();
    chan_ = subscribe("var");
  }
  unique_fd chan_;
  event_stream stream_;
  int64_t last_try_ = 0;
};

// Writes what a watcher sees: a live line, plain lines, or JSON lines.
class display {
 public:
  explicit display(bool json) : json_(json), tty_(!json && isatty(STDOUT_FILENO)) {}
  void show(const job &j) {
    if (json_) {
      std::string obj = progress_json(j, j.paused ? "paused" : "running");
      if (obj != last_) puts(obj.c_str());
      last_ = obj;
    } else if (tty_) {
      std::string line = progress_line(j);
      if (line != last_) printf("\r%s\x1b[K", line.c_str());
      last_ = line;
      live_ = true;
    } else {
      // A line per change that matters to a reader of a log: the job, its state, each
      // whole percent, the progress text.
      std::string key = format("%d %d %d %s", static_cast<int>(j.kind), j.paused ? 1 : 0,
                               j.percent_tenths / 10, j.text.c_str());
      if (key != last_) puts(progress_line(j).c_str());
      last_ = key;
    }
    fflush(stdout);
  }
  void end(const job &last, const job_end &e) {
    if (json_)
      puts(progress_json(finished(last, e), e.word.c_str()).c_str());
    else if (tty_)
      printf("\r%s\x1b[K\n", end_line(last, e).c_str());
    else
      puts(end_line(last, e).c_str());
    live_ = false;
    fflush(stdout);
  }
  // Ends a live line so that the next output starts on a line of its own.
  void leave() {
    if (live_) putchar('\n');
    live_ = false;
    fflush(stdout);
  }

 private:
  bool json_, tty_, live_ = false;
  std::string last_;
};

}  // namespace

int watch(const watch_request &req) {
  ini_flat var;
  if (!read_var(var)) return exit_failed;
  updates source;
  display out(req.json);
  job last;
  bool seen = false;
  int64_t deadline = now_ms() + req.expect_seconds * 1000;
  std::string synced_before = value_or(req.before, "sbSynced2", "");
  for (;;) {
    job j = read_job(var);
    bool wanted = j.kind != job_kind::none &&
                  (!req.expect || req.expected == job_kind::none || j.kind == req.expected ||
                   (req.expected == job_kind::check &&
                    (j.kind == job_kind::sync || j.kind == job_kind::rebuild)));
    if (seen && (j.kind != last.kind)) {
      out.end(last, read_end(last.kind, var));
      return read_end(last.kind, var).ok ? exit_done : exit_failed;
    }
    if (wanted) {
      seen = true;
      last = j;
      out.show(j);
    } else if (!req.expect) {
      if (req.json)
        puts("{\"job\":\"none\",\"state\":\"idle\"}");
      else
        puts("nothing running");
      return exit_done;
    } else if (req.expected == job_kind::check && value_or(var, "sbSynced2", "") != synced_before) {
      // Ended before we looked: a small array checks in less than a second.
      job done;
      done.kind = job_kind::check;
      done.correcting = value_or(var, "mdResyncCorr", "0") != "0";
      done.has_size = true;
      uint64_t size = 0;
      parse_u64(value_or(var, "mdResyncSize", "0"), size);
      done.size_kib = size;
      job_end e = read_end(job_kind::check, var);
      out.end(done, e);
      return e.ok ? exit_done : exit_failed;
    } else if (now_ms() > deadline) {
      return -1;  // the caller says why (it knows what it asked for)
    }
    if (!source.next(var)) break;
  }
  out.leave();
  if (seen)
    fprintf(stderr, "orvanctl: the %s goes on in the daemon; see it again with: orvanctl watch\n",
            job_title(last).c_str());
  return exit_interrupted;
}

}  // namespace orvanctl
