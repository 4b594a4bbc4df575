// Owning holders for the kernel and C library resources the daemon opens: a file
// descriptor, a FILE and a DIR.
//
// Why: a resource closed by hand is closed twice or not at all as soon as a function grows
// one more early return. A holder closes what it holds when it goes out of scope, on every
// path, and nobody else closes it.
//
// Invariants:
// - A holder owns at most one resource; an empty holder holds -1 or nullptr.
// - Holders move, never copy: exactly one holder owns a resource at any time.
// - release() is the hand-over: the caller (a child, a thread, a C API that takes
//   ownership) now owns the resource, and the holder forgets it without closing it.
// - close() closes now and returns the close call's result, for the few callers that must
//   know whether buffered data reached the file; the destructor ignores that result.
// - A descriptor published in a shared slot (the current connection) is taken out of it
//   with take_fd, which leaves -1 behind in one atomic step: whoever takes it owns it.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdio>

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over: the holder forgets it without closing it.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; close(2)'s result (0 for an empty holder).
  int close();

 private:
  int fd_ = -1;
};

// Takes the descriptor out of a shared slot, leaving -1 there: the hand-over of a
// connection between the accept loop and a command that passes it to a child or a thread.
unique_fd take_fd(std::atomic<int> &slot);

// A pipe with close-on-exec ends. false (errno set) when none could be made.
bool make_pipe(unique_fd &read_end, unique_fd &write_end);

class unique_file {
 public:
  unique_file() = default;
  explicit unique_file(FILE *f) noexcept : f_(f) {}
  unique_file(unique_file &&other) noexcept : f_(other.release()) {}
  unique_file &operator=(unique_file &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_file(const unique_file &) = delete;
  unique_file &operator=(const unique_file &) = delete;
  ~unique_file() { reset(); }

  FILE *get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  [[nodiscard]] FILE *release() {
    FILE *f = f_;
    f_ = nullptr;
    return f;
  }
  void reset(FILE *f = nullptr);
  // Closes now; fclose(3)'s result (0 for an empty holder).
  int close();

 private:
  FILE *f_ = nullptr;
};

class unique_dir {
 public:
  unique_dir() = default;
  explicit unique_dir(DIR *d) noexcept : d_(d) {}
  unique_dir(unique_dir &&other) noexcept : d_(other.d_) { other.d_ = nullptr; }
  unique_dir &operator=(unique_dir &&other) noexcept {
    if (this != &other) {
      reset(other.d_);
      other.d_ = nullptr;
    }
    return *this;
  }
  unique_dir(const unique_dir &) = delete;
  unique_dir &operator=(const unique_dir &) = delete;
  ~unique_dir() { reset(); }

  DIR *get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  void reset(DIR *d = nullptr);

 private:
  DIR *d_ = nullptr;
};
