#include "util/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

struct counted_job {
  static std::atomic<int> alive;
  std::atomic<bool> *ran;
  explicit counted_job(std::atomic<bool> *r) : ran(r) { alive++; }
  ~counted_job() { alive--; }
};
std::atomic<int> counted_job::alive{0};

int refuse(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

void wait_for(const std::atomic<bool> &flag) {
  for (int i = 0; i < 5000 && !flag; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// The thread owns its job and frees it when done; a refused thread leaves the job with the
// caller, whole, and logs why.
TEST(Worker, TheJobHasOneOwnerWhetherOrNotTheThreadIsMade) {
  std::atomic<bool> ran{false};
  auto job = std::make_unique<counted_job>(&ran);
  ASSERT_TRUE(start_worker<counted_job>([](counted_job &j) { *j.ran = true; }, job));
  EXPECT_EQ(job, nullptr);
  wait_for(ran);
  EXPECT_TRUE(ran);
  for (int i = 0; i < 5000 && counted_job::alive; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(counted_job::alive, 0);  // freed by the thread

  log_capture cap;
  std::atomic<bool> never{false};
  job = std::make_unique<counted_job>(&never);
  counted_job *given = job.get();
  EXPECT_FALSE(start_worker<counted_job>([](counted_job &j) { *j.ran = true; }, job, refuse));
  EXPECT_EQ(job.get(), given);  // still the caller's
  EXPECT_FALSE(never);
  ASSERT_FALSE(cap.at(LOG_ERR).empty());
  EXPECT_NE(cap.at(LOG_ERR)[0].find("pthread_create"), std::string::npos);
}

TEST(Worker, AJoblessWorkerRunsItsBody) {
  static std::atomic<bool> ran{false};
  ASSERT_TRUE(start_worker([] { ran = true; }));
  wait_for(ran);
  EXPECT_TRUE(ran);
  log_capture cap;
  EXPECT_FALSE(start_worker([] {}, refuse));
  EXPECT_FALSE(cap.at(LOG_ERR).empty());
}

// Jobs run side by side, never more at once than the width, each one once; their log lines
// come back per job for the caller to write in the jobs' order, and nothing reaches the log
// meanwhile. A thread that cannot be made leaves its share to the caller's.
TEST(Worker, SideBySideJobsRunBoundedAndTheirLinesComeBackInOrder) {
  struct refusing {
    static int make(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
      return EAGAIN;
    }
  };
  for (thread_maker make : {thread_maker(pthread_create), thread_maker(refusing::make)}) {
    log_capture cap;
    constexpr size_t count = 12, width = 3;
    std::atomic<int> running{0}, most{0};
    std::vector<std::atomic<int>> runs(count);
    auto job = [&](size_t i) {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // the later jobs end first: whatever the finishing order, the lines keep the jobs'
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(count - i)));
      INFO("job %zu", i);
      runs[i]++;
      running--;
    };
    auto lines = run_side_by_side(count, width, job, make);
    ASSERT_EQ(lines.size(), count);
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(runs[i], 1) << i;
      EXPECT_EQ(lines[i], (std::vector<logged_line>{{LOG_INFO, "job " + std::to_string(i)}}));
    }
    EXPECT_LE(most, static_cast<int>(width));
    if (make == thread_maker(pthread_create)) {
      EXPECT_TRUE(cap.at(LOG_INFO).empty());
      EXPECT_GT(most, 1);
    } else {
      EXPECT_EQ(most, 1);
      EXPECT_NE(cap.at(LOG_ERR).at(0).find("pthread_create"), std::string::npos);
    }
  }
  EXPECT_TRUE(run_side_by_side(0, 4, [](size_t) { FAIL(); }).empty());
}

// The hand-over handshake: a worker that begins after the dispatcher looked ends the wait at
// once; with none, the wait ends at its limit.
TEST(Worker, TheHandshakeEndsWhenAWorkerBeginsOrAtItsLimit) {
  uint64_t seen = workers_begun();
  EXPECT_FALSE(wait_for_worker(seen, std::chrono::milliseconds(20)));
  static std::atomic<bool> go{false};
  ASSERT_TRUE(start_worker([] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  // the worker has begun though its body has not ended (it waits, as a start waits for the lock)
  EXPECT_TRUE(wait_for_worker(seen, std::chrono::seconds(10)));
  EXPECT_GT(workers_begun(), seen);
  // two asked for, one begun: the wait ends at its limit; once the second begins, at once
  uint64_t before_pair = workers_begun();
  ASSERT_TRUE(start_worker([] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_FALSE(wait_for_worker(before_pair, std::chrono::milliseconds(50), 2));
  ASSERT_TRUE(start_worker([] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_TRUE(wait_for_worker(before_pair, std::chrono::seconds(10), 2));
  go = true;
}
