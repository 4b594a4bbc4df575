// The built-in actions. See actions.h.
//
// `cmd` is a security boundary: any local client may post it, and the program runs as
// root. The path is resolved completely (symbolic links, "..") before it is checked, so
// nothing outside the web GUI's tree can be reached by any route.
//
// The program is forked and exec'd with nothing but async-signal-safe calls in between (the
// daemon has threads, and a lock one of them held at the fork would stay held for good in
// the child). The daemon itself streams the output: on the request's thread when the page
// waits for the program, on a thread of its own that owns the connection when the program
// has a title and runs on in the background.
#include "daemon/actions.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/query.h"
#include "daemon/request.h"
#include "daemon/response.h"
#include "daemon/script.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/text.h"
#include "util/shell.h"
#include "util/worker.h"

namespace {

constexpr size_t display_max = 1024;  // the log line of a command, terminator included
constexpr int max_args = 9;

// The program and as many arguments as fit in the log line.
std::string display_line(char *const argv[]) {
  std::string line(argv[0], strnlen(argv[0], display_max - 1));
  for (int i = 1; argv[i]; i++) {
    size_t n = strlen(argv[i]);
    if (line.size() + n > display_max - 3) break;
    line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace

bool resolve_program(const char *value, std::string *out) {
  std::string path = strncmp(value, webgui_dir, strlen(webgui_dir)) == 0
                         ? std::string(value)
                         : std::string(webgui_dir) + value;
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return false;
  if (strncmp(resolved, webgui_dir, strlen(webgui_dir)) != 0) return false;
  *out = resolved;
  return true;
}

namespace {

// Starts the program with its output on a pipe, as the leader of a session of its own, so
// that ending its process group ends everything it started and never the daemon. The
// daemon has threads that may hold locks (the logger's, the allocator's, the debug
// selectors') at the moment of the fork, so the child calls nothing but async-signal-safe
// functions between fork and exec: no logging, no allocation. Everything it needs is made
// before the fork.
pid_t spawn_program(char *const argv[], bool background, unique_fd *output) {
  unique_fd in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write)) return -1;
  if (!make_pipe(out_read, out_write)) return -1;
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (background) {
      umask(0);
      if (chdir("/") < 0) _exit(1);
    }
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in_read.get(), STDIN_FILENO);
    dup2(out_write.get(), STDOUT_FILENO);
    execv(argv[0], argv);
    static const char msg[] = "execv: exec failed\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(1);
  }
  if (pid > 0) *output = std::move(out_read);
  return pid;  // the program reads end of file: our end of its input closes here
}

// Sends the program's output to the page on `conn` line by line until it ends; on failure
// (the page sent something or went away) ends the program's whole process group. The exit
// status, or -1.
int stream_program(pid_t pid, int from, int conn) {
  output_lines lines;
  bool failed = false;
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {conn, POLLIN | POLLPRI, 0}};
    int n = poll(fds, conn >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (conn >= 0 && fds[1].revents)) {
      // the browser sent something or went away
      failed = true;
      break;
    }
    char c;
    ssize_t r = read(from, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 0) break;
    if (const char *line = lines.add(c); line && write_log_to(conn, line) == -1) {
      failed = true;
      break;
    }
  }
  if (failed) {
    kill(-pid, SIGTERM);
    wait_child(pid);
    return -1;
  }
  int status = wait_child(pid);
  return status < 0 ? -1 : exit_status(status);
}

// A titled program runs on while the daemon serves others: this thread owns its output and
// the connection, and closes both when the program ends.
struct background_program {
  pid_t pid;
  unique_fd output;
  unique_fd conn;
};

void stream_and_close(background_program &job) {
  stream_program(job.pid, job.output.get(), job.conn.get());
  close_connection(std::move(job.conn));
}

}  // namespace

const char *output_lines::add(char c) {
  line[used++] = c;
  if (c == '\n' || c == '\r' || c == '\b' || used == sizeof line - 1) {
    line[used] = '\0';
    used = 0;
    return line;
  }
  return nullptr;
}

void register_builtin_actions() {
  register_action("dump", dump);
  register_action("cmd", run_cmd);
}

int run_command(char *const argv[]) {
  INFO("cmd: %s", printable(display_line(argv).c_str()).c_str());
  unique_fd from;
  pid_t pid = spawn_program(argv, false, &from);
  if (pid < 0) {
    ERR("popen: %s", argv[0]);
    return -1;
  }
  return stream_program(pid, from.get(), response_connection());
}

int run_cmd(const char *, const char *value) {
  const char *title = get_var("title");
  write_title(title);

  std::string program;
  if (!resolve_program(value, &program)) {
    ERR("invalid cmd: %s", printable(value).c_str());
  } else {
    std::vector<std::string> args{program};
    for (int i = 1; i <= max_args; i++) {
      const char *a = get_var("arg%d", i);
      if (!a) break;
      args.emplace_back(a);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (!title) {
      // the daemon waits for the program, holding the state lock, as the page asked; the
      // connection stays with the request, which ends with the program's output
      run_command(argv.data());
    } else {
      INFO("cmd: %s", printable(display_line(argv.data()).c_str()).c_str());
      auto job = std::make_unique<background_program>();
      job->pid = spawn_program(argv.data(), true, &job->output);
      if (job->pid < 0) {
        // nothing runs; the connection stays with the request
        ERR("fork");
      } else {
        job->conn = take_current_connection();
        // without a thread the program is streamed here, as the page still waits for it
        if (!start_worker(stream_and_close, job)) stream_and_close(*job);
      }
    }
  }

  put_var("cmd");
  for (int i = 1; i <= max_args && put_var("arg%d", i) == 0; i++) {
  }
  put_var("title");
  return 0;
}

int dump(const char *, const char *value) {
  const record_table *t = nullptr;
  const char *path = nullptr;
  if (strcmp(value, "act") == 0) {
    t = &act;
    path = "/root/dump_act";
  } else if (strcmp(value, "var") == 0) {
    t = &var;
    path = "/root/dump_var";
  } else {
    return 0;
  }
  // Only root may read a dump: it holds every setting. An old file keeps its inode but not
  // its mode, and a link planted in its place is not followed.
  unique_fd fd{open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd || fchmod(fd.get(), 0600) < 0) return 0;
  unique_file f{fdopen(fd.get(), "w")};
  if (!f) return 0;
  static_cast<void>(fd.release());  // the FILE owns the descriptor now
  dump_records(f.get(), t);
  return 0;
}
