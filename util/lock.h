// Scoped holding and releasing of a mutex (in the daemon: the state lock), with the lock
// errors logged the one way the daemon logs them.
//
// Why: the state lock was taken and released by hand in several places, each with its own
// copy of the error handling, and an early return between the two calls leaked the lock.
//
// Invariants:
// - locked_scope takes the mutex on construction and gives it back on destruction, only
//   when the take succeeded. A failure is logged as an error line "pthread_mutex_lock" or
//   "pthread_mutex_unlock" with errno set to the call's result, on behalf of the function
//   (and at the line) that declared the scope.
// - unlocked_scope is the opposite, for code that waits with the lock held by its caller:
//   it gives the mutex up on construction and takes it back on destruction, so the caller
//   holds it again on return whatever path was taken.
// - let_waiters_in, called without the mutex, returns once every locked_scope of that
//   mutex that had begun when it was called has ended: the threads waiting for it have had
//   their turn, and one that gave the mutex up for a while inside its scope (an
//   unlocked_scope, to run an event hook) has finished too. A worker that holds the mutex
//   for long stretches calls it between them: the mutex is not fair, and without it the
//   worker takes the mutex back before a woken waiter runs, or in the middle of a request
//   it let in. It must not be called inside a locked_scope of the same mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

class locked_scope {
 public:
  explicit locked_scope(pthread_mutex_t &m, const char *func = __builtin_FUNCTION(),
                        int line = __builtin_LINE());
  ~locked_scope();
  locked_scope(const locked_scope &) = delete;
  locked_scope &operator=(const locked_scope &) = delete;
  bool locked() const { return locked_; }

 private:
  pthread_mutex_t &m_;
  const char *func_;
  int line_;
  uint64_t ticket_;
  bool locked_;
};

class unlocked_scope {
 public:
  explicit unlocked_scope(pthread_mutex_t &m, const char *func = __builtin_FUNCTION(),
                          int line = __builtin_LINE());
  ~unlocked_scope();
  unlocked_scope(const unlocked_scope &) = delete;
  unlocked_scope &operator=(const unlocked_scope &) = delete;

 private:
  pthread_mutex_t &m_;
  const char *func_;
  int line_;
};

void let_waiters_in(pthread_mutex_t &m);
