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
// Rewrites the seven files in order; an event name, when given, is then posted.
int refresh_state_files(const char *event);
// Runs the event hook with the state lock released; each line it prints becomes the progress
// text. Call with the lock held; it is held again on return. Returns 0.
int post_event(const char *name);
