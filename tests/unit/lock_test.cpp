#include "util/lock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_capture.h"

namespace {

using std::chrono::milliseconds;

// A worker that holds the mutex for long stretches, as the format worker holds the state
// lock for each volume, and hands it over between them.
void work_in_rounds(pthread_mutex_t &m, std::atomic<int> &round, int rounds) {
  for (int r = 1; r <= rounds; r++) {
    let_waiters_in(m);
    locked_scope guard(m);
    round = r;
    std::this_thread::sleep_for(milliseconds(60));
  }
  round = rounds + 1;
}

TEST(LetWaitersIn, AThreadWaitingThroughOneRoundHasTheMutexBeforeTheNext) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  // A second thread that comes for the mutex every few milliseconds, as a poller does.
  std::thread poller([&] {
    while (!done) {
      {
        locked_scope guard(m);
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::thread worker([&] { work_in_rounds(m, round, 4); });
  while (round < 1) std::this_thread::sleep_for(milliseconds(1));
  int seen;
  {
    locked_scope guard(m);
    seen = round;
  }
  worker.join();
  done = true;
  poller.join();
  EXPECT_EQ(seen, 1) << "the waiter waited through more than the round in hand";
}

// A request let in between two rounds gives the mutex up for a moment, as a request that
// runs an event hook does; the worker's next round waits until the request has finished.
TEST(LetWaitersIn, ARequestThatGivesTheMutexUpMidwayFinishesBeforeTheNextRound) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> round{0};
  std::thread worker([&] { work_in_rounds(m, round, 3); });
  while (round < 1) std::this_thread::sleep_for(milliseconds(1));
  int before_hook, after_hook;
  {
    locked_scope guard(m);
    before_hook = round;
    {
      unlocked_scope hook(m);
      std::this_thread::sleep_for(milliseconds(150));  // longer than a round
    }
    after_hook = round;
  }
  worker.join();
  EXPECT_EQ(before_hook, 1);
  EXPECT_EQ(after_hook, 1) << "the worker took the mutex while the request was away";
}

TEST(LetWaitersIn, ReturnsAtOnceWithNobodyWaitingAndAfterAFailedTake) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  let_waiters_in(m);
  { locked_scope guard(m); }
  let_waiters_in(m);
  // an error-checking mutex refuses a second take by its owner; that waiter leaves too
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t checked;
  pthread_mutex_init(&checked, &attr);
  pthread_mutexattr_destroy(&attr);
  log_capture log;
  {
    locked_scope outer(checked);
    locked_scope inner(checked);
    EXPECT_TRUE(outer.locked());
    EXPECT_FALSE(inner.locked());
  }
  EXPECT_EQ(log.at(3).size(), 1u);
  let_waiters_in(checked);
  pthread_mutex_destroy(&checked);
}

TEST(LetWaitersIn, WaitersOfAnotherMutexDoNotHoldItUp) {
  pthread_mutex_t mine = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> waiting{false};
  std::thread blocked;
  {
    locked_scope held(other);
    blocked = std::thread([&] {
      waiting = true;
      locked_scope guard(other);
    });
    while (!waiting) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
    let_waiters_in(mine);  // would never return while `other` is held if it counted
  }
  blocked.join();
}

}  // namespace
