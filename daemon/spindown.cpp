// The spin-down poller. See spindown.h.
#include "daemon/spindown.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "array/status.h"
#include "devices/spin.h"
#include "pools/pool_facts.h"
#include "state/events.h"
#include "state/var.h"
#include "util/lock.h"

bool smart_due(spindown_clock &clock, int interval, uint64_t now) {
  if (interval <= 0) {
    clock.next_smart = 0;
    return false;
  }
  if (clock.next_smart == 0) {
    clock.next_smart = now + static_cast<uint64_t>(interval);
    return false;
  }
  if (seconds_since(now, clock.next_smart) < 0) return false;
  clock.next_smart = now + static_cast<uint64_t>(interval);
  return true;
}

void spindown_step(spindown_clock &clock) {
  // The tools of a cycle run with the lock released, so a request from the page never
  // waits behind them: the pools' (they run only after a change), the state query of each
  // disk believed asleep and, every poll_attributes seconds, the SMART read of each
  // spinning disk. Their answers go in under the lock, right before the refresh that uses
  // them; the refresh starts no pool tool itself, and spin tools only for what changed in
  // between (a disk that woke, a spin-up), waiting for those unlocked as well.
  std::vector<pool_fact_job> jobs;
  spin_answers answers;
  bool smart;
  {
    locked_scope guard(state_lock);
    smart = smart_due(clock, get_var_int("poll_attributes"), boot_seconds());
    jobs = pool_facts_plan();
    answers = plan_spin_answers(smart);
  }
  pool_facts_gather(jobs);
  gather_spin_answers(answers);
  locked_scope guard(state_lock);
  pool_facts_offer(jobs);
  offer_spin_answers(std::move(answers));
  pool_facts_no_tools no_tools;
  // The refresh's own spin and SMART tools (a disk that woke, a spin-down by delay) are
  // waited for with the lock released too.
  spin_waits_unlocked unlocked;
  if (smart) {
    get_status(1);
    refresh_state_files("poll_attributes");
  } else {
    get_status(0);
    refresh_state_files(nullptr);
  }
}

void pspindown() {
  spindown_clock clock;
  for (;;) {
    sleep(1);
    spindown_step(clock);
  }
}
