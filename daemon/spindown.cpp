// The spin-down poller. See spindown.h.
#include "daemon/spindown.h"

#include <unistd.h>

#include "array/status.h"
#include "devices/spin.h"
#include "state/events.h"
#include "state/var.h"
#include "util/lock.h"

void spindown_step(spindown_clock &clock) {
  locked_scope guard(state_lock);
  int p = get_var_int("poll_attributes");
  uint64_t now = boot_seconds();
  if (p <= 0) {
    clock.next_smart = 0;
  } else if (clock.next_smart == 0) {
    clock.next_smart = now + static_cast<uint64_t>(p);
  } else if (seconds_since(now, clock.next_smart) >= 0) {
    clock.next_smart = now + static_cast<uint64_t>(p);
    get_status(1);
    refresh_state_files("poll_attributes");
    return;
  }
  get_status(0);
  refresh_state_files(nullptr);
}

void *pspindown(void *) {
  spindown_clock clock;
  for (;;) {
    sleep(1);
    spindown_step(clock);
  }
  return nullptr;
}
