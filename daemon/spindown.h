// The spin-down poller: once a second, under the state lock, the status refresh (driver
// status, device counters and spin state, colours, file systems), the state files, and the
// spin-down of idle disks; every poll_attributes seconds the refresh also reads SMART.
//
// It never ends, whatever the debug selection: spin-down, SMART and the page's refresh
// must not stop because someone asked for debug lines.
#pragma once

#include <cstdint>

// When the next SMART refresh is due, on the boot-time clock: a deadline, not a count of
// cycles, so cycles that take longer than a second do not stretch the interval.
struct spindown_clock {
  uint64_t next_smart = 0;  // 0: not yet set
};

// Whether this cycle reads SMART (interval: poll_attributes, 0 or less for never), moving
// the deadline on when it does.
bool smart_due(spindown_clock &clock, int interval, uint64_t now);
// One cycle; takes the state lock itself.
void spindown_step(spindown_clock &clock);
void pspindown();
