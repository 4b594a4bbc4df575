// Start-up under a running array: the daemon was killed (a crash, an out-of-memory kill, a
// package upgrade) and started again, while the kernel kept the md driver's array, the
// mounts, the user-share views and the services running. The new daemon takes them over
// instead of assuming a fresh boot: it never reloads the driver or imports into it, never
// mounts again what is mounted, and leaves running services running.
//
// What the killed daemon was doing comes from the state file it last published (var.ini,
// which lasts as long as the boot): fsState tells a start, a stop or a format that was cut
// short, and each is brought to a consistent state, never left half:
// - a start that the driver had carried out is completed (what was not mounted yet is
//   mounted, the views and services follow), or undone when its encrypted volumes cannot
//   be opened any more (the passphrase went with the daemon);
// - a stop whose driver still runs the array is completed by the owner's next Stop: what
//   is mounted stays adopted, nothing is mounted again; a stop whose driver had stopped is
//   completed at once;
// - a format leaves each volume it did not finish unmountable, offered for Format again.
// Each of these says what it did in the log.
#pragma once

#include <string>

// What the previous daemon of this boot last published, from var.ini; empty texts when it
// left nothing (a fresh boot).
struct previous_run {
  std::string fs_state, start_mode, sb_clean, safe_mode, csrf_token, copy_percent;
};
previous_run read_previous_run(const char *var_ini);

// Runs at start-up with the state lock held, before the driver would be reloaded. 1 when
// the driver runs a started array and it was taken over (the state files are written; the
// caller neither reloads the driver nor restarts the services nor autostarts), 0 when
// start-up goes on as at boot (it may have completed an interrupted stop first).
int adopt_array(const previous_run &before);

// A parity-swap copy runs in the daemon and ends with it. One the previous daemon left half
// done is said so, with the percent it reached, in the log and the progress text, once the
// start-up's own progress is over: Copy starts it over from the beginning.
void report_interrupted_copy(const previous_run &before);
// That text, for a copy cut at `percent`.
std::string interrupted_copy_text(const std::string &percent);
