// Running shell command lines and programs.
//
// Command lines run under bash (they use `set -o pipefail`, `|&` and other bash syntax),
// except a line that needs no shell at all, which runs by itself (spawn_command): the
// commands a refresh starts are that kind, and a bash in front of each cost more than the
// tool.
// shcmd logs the line under a sequence number and sends the command's output to the
// system logger; shcmd_test runs quietly and only returns the status. The sequence numbers
// are shared by both and advance atomically, since a few threads run commands without the
// state lock.
//
// Every value that did not come from a constant must reach a command line through
// shell_quote (util/text.h) inside single quotes, or be validated first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/holders.h"

// The shell every command line runs under.
inline constexpr const char *shell_path = "/bin/bash";

// Runs the command line; returns its exit status (0-255), or -1 when the shell could not
// be started.
int shcmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int shcmd_test(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// shcmd_test with `input` (len bytes) on the command's standard input: the way a secret
// reaches a tool. The bytes go through a pipe, so they are in no process's argument list
// and in no log line, whatever the debug selection (the debug line, under "shcmd_test",
// shows the command line only). The whole input is in the pipe before the shell starts,
// so neither side can wait on the other; input that no pipe can hold runs nothing and
// gives -1. The caller wipes its own copy.
int shcmd_test_input(const void *input, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Takes the next sequence number of the counter both runners share, for a caller that logs
// a command line of its own before running it quietly (one that carries a secret).
int next_command_number();

// Runs `line` under bash -c with the given standard output and input (each inherited when
// -1). Returns the child's pid or -1. The low-level piece shared by the runners and streams.
pid_t spawn_shell(const char *line, int stdout_fd, int stdin_fd = -1);

// A command line that needs no shell, as the program's arguments: words of plain characters
// and single-quoted text (shell_quote's '\'' included), the first an absolute path, and at
// most one trailing "2>&1" or "2>/dev/null". False for anything a shell would read otherwise
// (variables, globs, pipes, other redirections, several commands).
enum class stderr_to { inherit, stdout_fd, null };
bool split_command(const char *line, std::vector<std::string> *argv, stderr_to *err);
// Like spawn_shell, but a line that needs no shell (split_command; a leading "exec " is the
// shell's, and dropped) runs by itself: one process, not bash and then the tool. A program
// that cannot be started so is left to bash, whose exit status (127, 126) then says why.
pid_t spawn_command(const char *line, int stdout_fd, int stdin_fd = -1);
// Waits for a child; returns its wait status, or -1.
int wait_child(pid_t pid);
// A wait status as a shell reports it: the exit status, or 128 + the signal for a command
// killed by one, so that a killed command never reads as success.
int exit_status(int wait_status);

// Runs argv[0] (an absolute path) with argv, without a shell, writing `input` to its
// standard input through a pipe; its output and errors are dropped. The way a secret
// reaches a tool: never in an argument list, where /proc shows it to every local user.
// Returns the exit status, or -1 when it could not be started. Logs nothing.
int run_with_input(char *const argv[], const char *input, size_t len);

// Starts argv[0] with argv, its standard input and output connected to pipes. The parent
// keeps the input's write end in *to_child and the output's read end in *from_child when
// they are given, and closes them otherwise. Returns the child's pid, -1 when a pipe
// cannot be made, or the negative fork result.
pid_t spawn_piped(char *const argv[], unique_fd *to_child, unique_fd *from_child);
