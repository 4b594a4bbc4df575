// Detached worker threads: a start, a copy, a format, a program streamed to a page, and
// the daemon's periodic threads. Every one is started here, so each is made the same way
// (detached, its failure logged) and a worker's job has exactly one owner at every moment:
// the caller until the thread exists, the thread from then on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/log.h"

// How a thread is made: pthread_create, or a test's stand-in that refuses.
using thread_maker = int (*)(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                             void *arg);

namespace worker_detail {
// Makes a detached thread running entry(arg). false, with "pthread_create" logged, when
// none could be made.
bool start_detached(thread_maker make, void *(*entry)(void *), void *arg);
// Called by every worker as it begins, before its body: see wait_for_worker.
void worker_begun();
}  // namespace worker_detail

// The hand-over handshake. A command that hands its work to a worker returns while it still
// holds the state lock, which the worker needs: sleeping there would only hold the worker
// up. The dispatcher notes workers_begun() before the command and then waits, at most
// `limit`, until a worker has begun since (it owns its job from then on). true when one has;
// with `count`, when that many have (a command that started two).
uint64_t workers_begun();
bool wait_for_worker(uint64_t seen, std::chrono::milliseconds limit, uint64_t count = 1);

// Runs job(0) ... job(count - 1) side by side on at most `width` threads (the caller's one
// of them) and returns when all have ended. Each job's log lines are collected, not written:
// element i of the result holds job i's, for the caller to write in the jobs' order (where
// its log would have had them had the jobs run one after another). A thread that cannot be
// made leaves its share to the others; every job runs. Jobs must not take a lock the caller
// holds, nor touch the variable table.
// How many at once for work that mostly waits for a tool to start or a device to answer
// (mounts, unmounts, closing mappings): twice the cores.
size_t side_by_side_width();
std::vector<std::vector<logged_line>> run_side_by_side(size_t count, size_t width,
                                                       const std::function<void(size_t)> &job,
                                                       thread_maker make = pthread_create);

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
    worker_detail::worker_begun();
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
