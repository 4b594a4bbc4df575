// Scoped mutex holding. See lock.h.
#include "util/lock.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/log.h"

namespace {

// The threads waiting in take(), each with its mutex and the order it came in.
struct waiter {
  const pthread_mutex_t *m;
  uint64_t ticket;
};
std::mutex waiters_mutex;
std::condition_variable waiter_left;
std::vector<waiter> waiters;
uint64_t next_ticket;

bool take(pthread_mutex_t &m, const char *func, int line) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> book(waiters_mutex);
    ticket = next_ticket++;
    waiters.push_back({&m, ticket});
  }
  int rc = pthread_mutex_lock(&m);
  {
    std::lock_guard<std::mutex> book(waiters_mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->ticket == ticket) {
        waiters.erase(it);
        break;
      }
    }
  }
  waiter_left.notify_all();
  if (rc == 0) return true;
  errno = rc;
  log_error(func, line, "pthread_mutex_lock");
  return false;
}

void give(pthread_mutex_t &m, const char *func, int line) {
  if (int rc = pthread_mutex_unlock(&m); rc != 0) {
    errno = rc;
    log_error(func, line, "pthread_mutex_unlock");
  }
}

}  // namespace

locked_scope::locked_scope(pthread_mutex_t &m, const char *func, int line)
    : m_(m), func_(func), line_(line), locked_(take(m, func, line)) {}

locked_scope::~locked_scope() {
  if (locked_) give(m_, func_, line_);
}

unlocked_scope::unlocked_scope(pthread_mutex_t &m, const char *func, int line)
    : m_(m), func_(func), line_(line) {
  give(m_, func_, line_);
}

unlocked_scope::~unlocked_scope() { take(m_, func_, line_); }

void let_waiters_in(pthread_mutex_t &m) {
  std::unique_lock<std::mutex> book(waiters_mutex);
  uint64_t before = next_ticket;
  waiter_left.wait(book, [&] {
    for (const waiter &w : waiters)
      if (w.m == &m && w.ticket < before) return false;
    return true;
  });
}
