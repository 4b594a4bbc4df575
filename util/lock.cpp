// Scoped mutex holding. See lock.h.
#include "util/lock.h"

#include <cerrno>

#include "util/log.h"

namespace {

bool take(pthread_mutex_t &m, const char *func, int line) {
  int rc = pthread_mutex_lock(&m);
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
