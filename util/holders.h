// Owning holders for the kernel and C library resources the daemon opens: a file
// descriptor, a FILE, a DIR (and, in util/stream.h, a stream of the shell runners).
//
// Why: a resource closed by hand is closed twice or not at all as soon as a function grows
// one more early return. A holder closes what it holds when it goes out of scope, on every
// path, and nobody else closes it.
//
// Invariants:
// - A holder owns at most one resource; an empty holder holds -1 (a descriptor) or nullptr.
// - Holders move, never copy: exactly one holder owns a resource at any time.
// - release() is the hand-over: the caller (a child, a thread, a C API that takes
//   ownership) now owns the resource, and the holder forgets it without closing it.
// - close() closes now and returns the close call's result, for the few callers that must
//   know whether buffered data reached the file; the destructor ignores that result.
// - A descriptor published in a shared slot (the current connection) is taken out of it
//   with take_fd, which leaves -1 behind in one atomic step: whoever takes it owns it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <type_traits>

// One holder for every kind: T the handle, `empty` its "nothing" value, close_fn the call
// that releases it (its result is what close() returns).
template <typename T, T empty, auto close_fn>
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(T h) noexcept : h_(h) {}
  unique_handle(unique_handle &&other) noexcept : h_(other.release()) {}
  unique_handle &operator=(unique_handle &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_handle(const unique_handle &) = delete;
  unique_handle &operator=(const unique_handle &) = delete;
  ~unique_handle() { reset(); }

  T get() const { return h_; }
  explicit operator bool() const { return h_ != empty; }
  T operator->() const
    requires std::is_pointer_v<T>
  {
    return h_;
  }
  // Hands the resource over: the holder forgets it without closing it.
  [[nodiscard]] T release() {
    T h = h_;
    h_ = empty;
    return h;
  }
  // Closes the held resource, if any, and holds `h` instead.
  void reset(T h = empty) {
    if (h_ != empty && h_ != h) close_fn(h_);
    h_ = h;
  }
  // Closes now; the close call's result (0 for an empty holder).
  int close() {
    T h = release();
    return h != empty ? close_fn(h) : 0;
  }

 private:
  T h_ = empty;
};

using unique_fd = unique_handle<int, -1, ::close>;
using unique_file = unique_handle<FILE *, nullptr, fclose>;
using unique_dir = unique_handle<DIR *, nullptr, closedir>;

// Takes the descriptor out of a shared slot, leaving -1 there: the hand-over of a
// connection between the accept loop and a command that passes it to a child or a thread.
unique_fd take_fd(std::atomic<int> &slot);

// A pipe with close-on-exec ends. false (errno set) when none could be made.
bool make_pipe(unique_fd &read_end, unique_fd &write_end);
