// The status refresh: what every page of the web GUI shows about the array and its slots.
// Runs with the state lock held.
#pragma once

#include "array/colour.h"  // get_statistics, part of the refresh

// Re-reads the driver (loading it and importing afresh when it is gone or the device set
// changed while stopped) and recomputes the derived status. Mode 1 also re-reads SMART.
void get_status(int mode);
// Stops the array: closes the slots' LUKS mappings, stops and unloads the driver, then
// refreshes. (Here, not in md.cpp, since it ends with the refresh.)
void mdcmd_stop();
