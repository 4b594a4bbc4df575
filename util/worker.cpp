// Detached worker threads. See worker.h.
#include "util/worker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace {

// Who has begun, for the handshake. Never destroyed: a detached worker may still announce
// itself while the process exits and runs the destructors of its statics.
struct begun_state {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;  // guarded by mutex
};

begun_state &begun() {
  static begun_state *state = new begun_state;
  return *state;
}

}  // namespace

namespace worker_detail {

void worker_begun() {
  {
    std::lock_guard<std::mutex> hold(begun().mutex);
    begun().count++;
  }
  begun().changed.notify_all();
}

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

uint64_t workers_begun() {
  std::lock_guard<std::mutex> hold(begun().mutex);
  return begun().count;
}

bool wait_for_worker(uint64_t seen, std::chrono::milliseconds limit, uint64_t count) {
  std::unique_lock<std::mutex> hold(begun().mutex);
  return begun().changed.wait_for(hold, limit, [&] { return begun().count >= seen + count; });
}

size_t side_by_side_width() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return 2 * static_cast<size_t>(cores > 0 ? cores : 1);
}

namespace {

struct side_by_side {
  size_t count;
  const std::function<void(size_t)> *job;
  std::atomic<size_t> next{0};
  std::vector<std::vector<logged_line>> lines;
};

// One thread's share: jobs taken in turn until none is left.
void *take_jobs(void *arg) {
  auto *run = static_cast<side_by_side *>(arg);
  for (size_t i; (i = run->next.fetch_add(1)) < run->count;) {
    log_collector collect(&run->lines[i]);
    (*run->job)(i);
  }
  return nullptr;
}

}  // namespace

std::vector<std::vector<logged_line>> run_side_by_side(size_t count, size_t width,
                                                       const std::function<void(size_t)> &job,
                                                       thread_maker make) {
  side_by_side run;
  run.count = count;
  run.job = &job;
  run.lines.resize(count);
  size_t extra = count == 0 ? 0 : std::min(width, count) - (width > 0 ? 1 : 0);
  std::vector<pthread_t> threads;
  for (size_t t = 0; t < extra; t++) {
    pthread_t thread;
    int rc = make(&thread, nullptr, take_jobs, &run);
    if (rc != 0) {
      errno = rc;
      ERR("pthread_create");
      break;
    }
    threads.push_back(thread);
  }
  take_jobs(&run);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return std::move(run.lines);
}
