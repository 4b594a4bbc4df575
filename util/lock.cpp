// Scoped mutex holding. See lock.h.
#include "util/lock.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/log.h"

namespace {

// The threads that came for a mutex in a locked_scope and have not left the scope yet,
// each with its mutex and the order it came in.
struct turn {
  const pthread_mutex_t *m;
  uint64_t ticket;
};
// turns_mutex guards turns and next_ticket; it is separate from the pthread mutexes that the turns
// queue for.
std::mutex turns_mutex;
std::condition_variable turn_ended;
std::vector<turn> turns;
uint64_t next_ticket;

uint64_t book_turn(const pthread_mutex_t &m) {
  std::lock_guard<std::mutex> book(turns_mutex);
  uint64_t ticket = next_ticket++;
  turns.push_back({&m, ticket});
  return ticket;
}

void end_turn(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> book(turns_mutex);
    for (auto it = turns.begin(); it != turns.end(); ++it) {
      if (it->ticket == ticket) {
        turns.erase(it);
        break;
      }
    }
  }
  turn_ended.notify_all();
}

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

// ticket_ is declared before locked_, so the turn is booked before pthread_mutex_lock can block. A
// thread still waiting for the mutex is therefore already in turns, and let_waiters_in waits for
// it. A failed take ends the turn at once, because the destructor will not.
locked_scope::locked_scope(pthread_mutex_t &m, const char *func, int line)
    : m_(m), func_(func), line_(line), ticket_(book_turn(m)), locked_(take(m, func, line)) {
  if (!locked_) end_turn(ticket_);
}

// The mutex is given back before the turn ends, so a thread woken in let_waiters_in finds it free.
locked_scope::~locked_scope() {
  if (!locked_) return;
  give(m_, func_, line_);
  end_turn(ticket_);
}

unlocked_scope::unlocked_scope(pthread_mutex_t &m, const char *func, int line)
    : m_(m), func_(func), line_(line) {
  give(m_, func_, line_);
}

// unlocked_scope books no ticket, so the enclosing locked_scope's turn stays open through the
// unlocked stretch.
unlocked_scope::~unlocked_scope() { take(m_, func_, line_); }

void let_waiters_in(pthread_mutex_t &m) {
  std::unique_lock<std::mutex> book(turns_mutex);
  uint64_t before = next_ticket;
  // Suppose before is 5 and turns holds tickets 3 and 6 for m. The wait lasts until ticket 3
  // leaves; ticket 6 came later and is not waited for.
  turn_ended.wait(book, [&] {
    for (const turn &t : turns)
      if (t.m == &m && t.ticket < before) return false;
    return true;
  });
}
