// The status refresh: what every page of the web GUI shows about the array and its slots.
// Runs with the state lock held.
#pragma once

#include "array/colour.h"  // get_statistics, part of the refresh

// Re-reads the driver (loading it and importing afresh when it is gone or the device set
// changed while stopped) and recomputes the derived status. Mode 1 also re-reads SMART.
void get_status(int mode);
// Stops the array: closes the slots' LUKS mappings, stops and unloads the driver, then
// refreshes. (Here, not in md.cpp, since it ends with the refresh.) 0, or -1 when the
// driver refused the stop (the array may still be running).
int mdcmd_stop();
// What the array is in the middle of: "Starting", "Stopping" or "Formatting" (fsState), or
// "Copying" while a copy worker runs; nullptr when it is at rest, started or stopped. A
// start's event hooks and a format's volumes release the lock: commands that would change
// the driver or the disks under them check this first.
const char *array_busy();
