#include "util/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
