// Publication of state files to the web server's pub/sub endpoint (events: state/events.h).
//
// Every file moved into the state directory is posted whole to the channel named after it
// (var.ini -> var), so open pages update without polling; the channel keeps only the newest
// message.
#pragma once

#include <sys/types.h>

inline constexpr char nginx_socket[] = "/var/run/nginx.socket";

// Posts dir/name to its channel. 0, or -1 (only a debug line when the web server is down).
int publish(const char *dir, const char *name);
// Publishes every state file of the directory (names ending in ".ini"), for a web server
// that just started and holds no channel yet.
void publish_all(const char *dir);
// The publisher thread: publishes every file moved into the state directory.
void *pinotify_publish(void *);

