// Array start and stop: the whole storage stack brought up and down in one fixed order.
//
// A start and a stop each run in their own thread, which owns the requesting connection
// until it is done; a stop never gives up unmounting. Both run with the state lock held,
// except while an event hook runs and while a stop syncs or waits to retry an unmount.
#pragma once

#include "util/holders.h"
#include "util/worker.h"

// How cmdStart and cmdStop make their threads: pthread_create, replaceable so that a
// failure can be shown.
extern thread_maker create_start_thread;
extern thread_maker create_stop_thread;

// Whether the array starts by itself at daemon start-up: 1 yes, 0 no (the reason is the
// progress text).
int autostart();
// The start sequence; 0, or -1 with the reason as progress text.
int start_array();
// The start thread's body, given the handed-over connection (an empty one for none), which
// it completes at the end.
void pstart_array(unique_fd &sock);
// The stop sequence. 0. It releases the state lock while it syncs and while it waits to
// retry a busy unmount, and meanwhile says in the state files what it waits for.
int stop_array();
// The stop thread's body, given the handed-over connection (an empty one for none), which
// it completes once the array has stopped.
void pstop_array(unique_fd &sock);

// The parity-sync decision after a start, from mdResyncAction, sbClean and mdNumNew: the
// check option to send, or nullptr for none (*reason says why: the line to log, or
// nullptr for nothing to say).
const char *parity_sync_option(bool skipped, const char *action, const char *sb_clean,
                               int num_new, const char **reason);

int cmdStart(const char *value);
int cmdStop(const char *value);
int cmdStatus(const char *value);
int changeDevice(const char *value);
