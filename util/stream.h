// Line streams over a command's output or a file.
//
// Text beginning with "exec " is a command run with its standard output readable: by itself
// when it needs no shell (spawn_command), else by the shell, which replaces itself with it;
// either way closing the stream returns the command's own exit status. Any other text
// names a file to read. Callers call stream_getline until it
// returns -1 and look at `line` after each call; the buffer belongs to the stream.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "util/holders.h"

struct stream {
  FILE *file = nullptr;
  char *line = nullptr;  // the last line read, trailing white space removed
  size_t size = 0;       // allocated size of `line`
  pid_t pid = -1;        // the command's shell, or -1 for a file
  char *held = nullptr;  // a bounded stream's output, which `file` reads
  int status = 0;        // a bounded stream's exit status, kept for stream_close
};

stream *stream_open(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, but logs the text (without "exec ") as an informational line instead of a
// debug line: for tools whose run belongs in the log.
stream *stream_open_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The bounds of a tool's output that a refresh reads with the state lock held: a tool that
// hangs on a failing disk, or prints without end, must not stall the daemon or grow it.
struct read_limits {
  int timeout_ms;    // from the start to the command's end
  size_t max_bytes;  // of output
};
// 30 s (a disk asleep may take that long to spin up for the read) and 1 MiB; the unit tests
// lower them.
extern read_limits tool_read_limits;
// stream_open (to_log: stream_open_log) of a command whose whole output is read at once
// within tool_read_limits; the lines are then read as from any stream and stream_close
// gives the command's exit status. A command that passes either bound is killed and reaped,
// an error line says which bound, and the stream reads nothing (a cut listing would be read
// as a different one); stream_close then gives -1.
stream *stream_open_bounded(bool to_log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ssize_t stream_getline(stream *s);
// Like stream_getline, skipping empty lines and logging each line returned.
ssize_t stream_getline_log(stream *s);
// Drains and closes; the command's exit status (128 + the signal when one ended it, as a
// shell reports it), 0 for a file, -1 (EINVAL) without a stream.
int stream_close(stream *s);

// stream_close with a bound: the command's output (kept in *output when given, up to
// max_output bytes) is read until it ends, and the command waited for, within timeout_ms in
// all. A command still running then is killed (*killed set) and -1 returned. For tools that
// may hang on failing hardware while the caller holds the state lock.
int stream_close_within(stream *s, int timeout_ms, std::string *output = nullptr,
                        bool *killed = nullptr);

// The owning holder of a stream: closes (drains, reaps the command) when it goes out of scope;
// close() does it now and returns stream_close's result, the command's exit status.
using unique_stream = unique_handle<stream *, nullptr, stream_close>;

// getline(3), then trailing white space removed.
ssize_t getline_trim(char **buffer, size_t *size, FILE *f);
