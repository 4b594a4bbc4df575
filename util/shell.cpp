// Shell command runners. See shell.h.
//
// The runners spawn bash directly rather than going through system(3) and popen(3), whose
// /bin/sh need not understand bash syntax. Children get the default SIGPIPE disposition
// back: the daemon ignores SIGPIPE for its own sockets, and an ignored signal would
// otherwise be inherited by every pipeline it runs (`yes | head` would never end).
#include "util/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "util/holders.h"
#include "util/io.h"
#include "util/log.h"
#include "util/text.h"

extern char **environ;

namespace {

std::atomic<int> command_counter{1};

// Spawn attributes every child gets: SIGPIPE back to its default (see the top of the file).
void init_spawn(posix_spawnattr_t *attr, posix_spawn_file_actions_t *actions) {
  posix_spawnattr_init(attr);
  posix_spawn_file_actions_init(actions);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF);
}


// Characters a shell reads as themselves outside quotes.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("_./:=,@%+-", c) != nullptr;
}

// Like system(3): the exit status of `line` run by the shell (or by itself, when it needs
// none), or -1 when it did not start.
int run_shell(const char *line, int stdin_fd = -1) {
  pid_t pid = spawn_command(line, -1, stdin_fd);
  if (pid < 0) return -1;
  int status = wait_child(pid);
  return status < 0 ? -1 : exit_status(status);
}

}  // namespace

pid_t spawn_shell(const char *line, int stdout_fd, int stdin_fd) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  init_spawn(&attr, &actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);

  char *const argv[] = {const_cast<char *>("bash"), const_cast<char *>("-c"),
                        const_cast<char *>(line), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell_path, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

bool split_command(const char *line, std::vector<std::string> *argv, stderr_to *err) {
  argv->clear();
  *err = stderr_to::inherit;
  const char *p = line;
  bool redirected = false;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    // nothing may follow the redirection
    if (redirected) return false;
    const char *word_start = p;
    std::string word;
    while (*p && *p != ' ' && *p != '\t') {
      if (*p == '\'') {
        const char *close = strchr(p + 1, '\'');
        if (!close) return false;
        word.append(p + 1, close);
        p = close + 1;
      } else if (*p == '\\' && p[1] == '\'') {
        word += '\'';
        p += 2;
      } else if (p == word_start && !argv->empty() &&
                 (strncmp(p, "2>&1", 4) == 0 || strncmp(p, "2>/dev/null", 11) == 0)) {
        size_t n = p[2] == '&' ? 4 : 11;
        if (p[n] && p[n] != ' ' && p[n] != '\t') return false;
        *err = n == 4 ? stderr_to::stdout_fd : stderr_to::null;
        p += n;
        redirected = true;
        break;
      } else if (plain_char(*p)) {
        word += *p++;
      } else {
        return false;
      }
    }
    if (redirected) continue;
    argv->push_back(word);
  }
  // A program found through PATH (or a builtin, or an assignment) is the shell's business.
  return !argv->empty() && !(*argv)[0].empty() && (*argv)[0][0] == '/';
}

pid_t spawn_command(const char *line, int stdout_fd, int stdin_fd) {
  const char *body = strncmp(line, "exec ", 5) == 0 ? line + 5 : line;
  std::vector<std::string> words;
  stderr_to err;
  if (!split_command(body, &words, &err)) return spawn_shell(line, stdout_fd, stdin_fd);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  init_spawn(&attr, &actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (err == stderr_to::stdout_fd)
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  else if (err == stderr_to::null)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_shell(line, stdout_fd, stdin_fd);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

int next_command_number() { return command_counter.fetch_add(1); }

int shcmd(const char *fmt, ...) {
  int n = command_counter.fetch_add(1);
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  INFO("shcmd (%d): %s", n, line.c_str());

  if (!line.empty() && line.back() == '&') {
    int rc = run_shell(line.c_str());
    if (rc < 0) ERR("system");
    return rc;
  }
  std::string piped = "set -o pipefail ; " + line + " |& logger";
  int rc = run_shell(piped.c_str());
  if (rc < 0) {
    ERR("system");
    return -1;
  }
  if (rc != 0) INFO("shcmd (%d): exit status: %d", n, rc);
  return rc;
}

int shcmd_test(const char *fmt, ...) {
  int n = command_counter.fetch_add(1);
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  DBG("(%d): %s", n, line.c_str());
  int rc = run_shell(line.c_str());
  if (rc < 0) ERR("system");
  return rc;
}

int shcmd_test_input(const void *input, size_t len, const char *fmt, ...) {
  int n = command_counter.fetch_add(1);
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  DBG_AS("shcmd_test", "(%d): %s", n, line.c_str());

  unique_fd read_end, write_end;
  if (!make_pipe(read_end, write_end)) {
    ERR("pipe");
    return -1;
  }
  int capacity = fcntl(write_end.get(), F_GETPIPE_SZ);
  if (capacity < 0 || static_cast<size_t>(capacity) < len) {
    if (len > INT_MAX || fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(len)) < 0) {
      ERR("input of %zu bytes does not fit in a pipe", len);
      return -1;
    }
  }
  if (write_all(write_end.get(), static_cast<const char *>(input), len) != static_cast<ssize_t>(len)) {
    ERR("write");
    return -1;
  }
  write_end.reset();  // the command sees the end of its input after the bytes
  int rc = run_shell(line.c_str(), read_end.get());
  if (rc < 0) ERR("system");
  return rc;
}

int run_with_input(char *const argv[], const char *input, size_t len) {
  unique_fd in_read, in_write;
  if (!make_pipe(in_read, in_write)) return -1;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  init_spawn(&attr, &actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in_read.reset();
  if (rc != 0) return -1;
  // A tool that stops reading early ends the pipe; its status tells the outcome.
  write_all(in_write.get(), input, len);
  in_write.reset();
  int status = wait_child(pid);
  return status < 0 ? -1 : exit_status(status);
}

pid_t spawn_piped(char *const argv[], unique_fd *to_child, unique_fd *from_child) {
  unique_fd in_read, in_write, out_read, out_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write)) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: other threads may hold locks.
    signal(SIGPIPE, SIG_DFL);
    dup2(in_read.get(), STDIN_FILENO);
    dup2(out_write.get(), STDOUT_FILENO);
    execv(argv[0], argv);
    static const char msg[] = "execv: exec failed\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(1);
  }
  // The child's ends close here; the parent's go to the caller or close too.
  if (pid < 0) return pid;
  if (to_child) *to_child = std::move(in_write);
  if (from_child) *from_child = std::move(out_read);
  return pid;
}
