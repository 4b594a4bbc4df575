// One daemon per machine: the pid file /var/run/orvand.pid, held with an exclusive flock
// for the life of the process.
//
// Two daemons would drive one md driver and overwrite each other's state files and CSRF
// token, so the lock is taken before anything else is touched. The lock, not the pid in
// the file, decides: the kernel drops it with the process that held it, so the pid file of
// a daemon that was killed is simply taken over. The descriptor is close-on-exec, so no
// service started by the daemon keeps the lock after it ends; the detach (a fork) keeps it,
// since parent and child share the one open file.
#pragma once

#include <sys/types.h>

inline constexpr char pid_file_path[] = "/var/run/orvand.pid";

// Opens and locks the pid file at `path`. The locked descriptor (kept for the life of the
// process), or -1 when another process holds the lock (*holder: the pid its file names, 0
// when unreadable), or -2 when the file cannot be opened or locked (logged).
int lock_pid_file(const char *path, pid_t *holder);
// Replaces the file's content with `pid` and a newline. 0, or -1 (logged).
int write_pid_file(int fd, pid_t pid);

// The daemon's own lock, taken by main: after the detach, the new process writes its pid.
extern int pid_file_fd;
