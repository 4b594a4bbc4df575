// The spin-down poller. See spindown.h.
#include "daemon/spindown.h"

#include <unistd.h>

#include "array/status.h"
#include "devices/spin.h"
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
  locked_scope guard(state_lock);
  if (smart_due(clock, get_var_int("poll_attributes"), boot_seconds())) {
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
