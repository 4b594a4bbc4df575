// Detached worker threads. See worker.h.
#include "util/worker.h"

#include <cerrno>

#include "util/log.h"

namespace worker_detail {

bool start_detached(thread_maker make, void *(*entry)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = make(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    ERR("pthread_create");
    return false;
  }
  return true;
}

}  // namespace worker_detail

bool start_worker(void (*body)(), thread_maker make) {
  auto job = std::make_unique<void (*)()>(body);
  return start_worker<void (*)()>([](void (*&run)()) { run(); }, job, make);
}
