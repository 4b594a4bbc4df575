// Detached worker threads: a start, a copy, a format, a program streamed to a page, and
// the daemon's periodic threads. Every one is started here, so each is made the same way
// (detached, its failure logged) and a worker's job has exactly one owner at every moment:
// the caller until the thread exists, the thread from then on.
#pragma once

#include <pthread.h>

#include <memory>

// How a thread is made: pthread_create, or a test's stand-in that refuses.
using thread_maker = int (*)(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                             void *arg);

namespace worker_detail {
// Makes a detached thread running entry(arg). false, with "pthread_create" logged, when
// none could be made.
bool start_detached(thread_maker make, void *(*entry)(void *), void *arg);
}  // namespace worker_detail

// Runs body(*job) on a detached thread that owns the job and frees it when body returns.
// false when no thread could be made: the job is then still the caller's, in `job`, so it
// can finish what the thread would have (answer a request the thread was to own).
template <typename Job>
bool start_worker(void (*body)(Job &), std::unique_ptr<Job> &job,
                  thread_maker make = pthread_create) {
  struct launch {
    void (*body)(Job &);
    std::unique_ptr<Job> job;
  };
  auto owned = std::make_unique<launch>(launch{body, std::move(job)});
  void *(*entry)(void *) = [](void *arg) -> void * {
    std::unique_ptr<launch> own(static_cast<launch *>(arg));
    own->body(*own->job);
    return nullptr;
  };
  if (!worker_detail::start_detached(make, entry, owned.get())) {
    job = std::move(owned->job);
    return false;
  }
  (void)owned.release();  // the thread's now
  return true;
}

// Runs body() on a detached thread with no job: a periodic thread that lives as long as
// the process. false (logged) when no thread could be made.
bool start_worker(void (*body)(), thread_maker make = pthread_create);
