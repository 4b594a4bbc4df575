// Publication of state files to the web server's pub/sub endpoint (events: state/events.h).
//
// Every file moved into the state directory is posted whole to the channel named after it
// (var.ini -> var), so open pages update without polling; the channel keeps only the newest
// message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

inline constexpr char nginx_socket[] = "/var/run/nginx.socket";

// Letters, digits, ".", "_" and "-" only: the names that may go into a publication's request
// line.
bool is_plain_name(const char *name);
// Calls fn with the file name of each event record in what a read of an inotify instance
// returned, stopping at a record that runs past the end.
void for_each_event_name(const char *buf, size_t len, const std::function<void(const char *)> &fn);

// What the web server's account of a channel (its answer to GET /pub/<channel> with
// Accept: text/json) says: 1 when the channel holds no message (404: never had one or lost
// it with a worker or a restart; or "messages": 0), 0 when it holds one, -1 when the answer
// does not tell.
int channel_info_empty(const char *response);

// Posts dir/name to its channel (only a plain name, see above). 0, or -1 (only a debug line when the web server is down).
int publish(const char *dir, const char *name);
// Publishes every state file of the directory (names ending in ".ini"), for a web server
// that just started and holds no channel yet.
void publish_all(const char *dir);
// Publishes again each of the daemon's own state files whose channel the web server says is
// empty: a worker that died, a reload or a restart loses every message, and a page opened
// then would wait for the next change of each file.
void republish_lost(const char *dir);
// The publisher thread: publishes every file moved into the state directory, and once a
// second republishes what the web server lost (above). Both on this one thread, so the
// newest version of a file is always the last one posted.
void pinotify_publish();

