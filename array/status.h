// The status refresh: what every page of the web GUI shows about the array and its slots.
// Runs with the state lock held.
#pragma once

#include <string>

#include "array/colour.h"  // get_statistics, part of the refresh

// How the running array was started, kept by the daemon: the form fields that asked for it
// (startMode, luksReformat) are anyone's to post again while it runs. mode is the startMode
// the start ran with, empty while the array is stopped; luks_reformat tells that the start
// went on past encrypted volumes that did not open, the only case in which a format may
// overwrite a LUKS header. Both are reset when the array stops.
struct start_record {
  std::string mode;
  bool luks_reformat = false;
};
extern start_record array_start;

// Re-reads the driver (loading it and importing afresh when it is gone or the device set
// changed while stopped) and recomputes the derived status. Mode 1 also re-reads SMART.
void get_status(int mode);
// Stops the array: closes the slots' LUKS mappings, stops and unloads the driver, then
// refreshes. (Here, not in md.cpp, since it ends with the refresh.)
void mdcmd_stop();
// What the array is in the middle of: "Starting", "Stopping" or "Formatting" (fsState), or
// "Copying" while a copy worker runs; nullptr when it is at rest, started or stopped. A
// start's event hooks and a format's volumes release the lock: commands that would change
// the driver or the disks under them check this first.
const char *array_busy();
