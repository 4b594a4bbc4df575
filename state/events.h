// Events and the refresh of every state file.
//
// An event hands a name to the event hook, whose output lines become the progress text.
// refresh_state_files rewrites the seven state files and then posts an event. This file
// sits above ini.cpp and publish.cpp so that neither needs the other: publish.cpp only
// posts files, ini.cpp only writes them.
//
// devs.ini is written from the device table, a layer above state/: its writer is a
// function pointer the devices' owner installs at start (set_devs_writer); without one the
// refresh leaves devs.ini alone.
#pragma once

#include "state/ini.h"

inline constexpr char event_hook[] = "/usr/local/sbin/orvan_event";

// Installs the writer of devs.ini (devices/inventory.h: iwrite_devs).
void set_devs_writer(ini_writer writer);
// Rewrites the seven files, var.ini last, and then posts an event when one is given. Readers
// take var.ini's fsState as the milestone: once it says so, the other files already agree.
int refresh_state_files(const char *event);
// A milestone of the array: stores fsState and fsProgress (a progress of nullptr is left as
// it is) without writing var.ini at once, then refresh_state_files(event).
int settle_fs_state(const char *state, const char *progress, const char *event);
// Runs the event hook with the state lock released; each line it prints becomes the progress
// text. Call with the lock held; it is held again on return. Returns 0.
int post_event(const char *name);
