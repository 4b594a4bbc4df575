// Line streams over a command's output or a file.
//
// Text beginning with "exec " is run by the shell with its standard output readable (the
// shell replaces itself with the command, so closing the stream returns the command's own
// exit status); any other text names a file to read. Callers call stream_getline until it
// returns -1 and look at `line` after each call; the buffer belongs to the stream.
#pragma once

#include <sys/types.h>

#include <cstdio>

struct stream {
  FILE *file = nullptr;
  char *line = nullptr;  // the last line read, trailing white space removed
  size_t size = 0;       // allocated size of `line`
  pid_t pid = -1;        // the command's shell, or -1 for a file
};

stream *stream_open(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, but logs the text (without "exec ") as an informational line instead of a
// debug line: for tools whose run belongs in the log.
stream *stream_open_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ssize_t stream_getline(stream *s);
// Like stream_getline, skipping empty lines and logging each line returned.
ssize_t stream_getline_log(stream *s);
// Drains and closes; the command's exit status (128 + the signal when one ended it, as a
// shell reports it), 0 for a file, -1 (EINVAL) without a stream.
int stream_close(stream *s);

// The owning holder of a stream: closes (drains, reaps the command) when it goes out of scope.
// close() does the same now and returns stream_close's result, the command's exit status.
class unique_stream {
 public:
  unique_stream() = default;
  explicit unique_stream(stream *s) noexcept : s_(s) {}
  unique_stream(unique_stream &&other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  unique_stream &operator=(unique_stream &&other) noexcept {
    if (this != &other) {
      close();
      s_ = other.s_;
      other.s_ = nullptr;
    }
    return *this;
  }
  unique_stream(const unique_stream &) = delete;
  unique_stream &operator=(const unique_stream &) = delete;
  ~unique_stream() { close(); }

  stream *get() const { return s_; }
  stream *operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // stream_close's result; -1 (EINVAL) for an empty holder, as stream_close(nullptr).
  int close() {
    stream *s = s_;
    s_ = nullptr;
    return stream_close(s);
  }

 private:
  stream *s_ = nullptr;
};

// getline(3), then trailing white space removed.
ssize_t getline_trim(char **buffer, size_t *size, FILE *f);
