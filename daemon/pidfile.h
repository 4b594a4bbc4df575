// One daemon per machine: the pid file /var/run/orvand.pid, held with an exclusive flock
// for the life of the process.
//
// Two daemons would drive one md driver and overwrite each other's state files and CSRF
// token, so the lock is taken before anything else is touched. The lock, not the pid in
// the file, decides: the kernel drops it with the process that held it, so the pid file of
// a daemon that was killed is simply taken over. The descriptor is close-on-exec, so no
// service started by the daemon keeps the lock after it ends; the detach (a fork) keeps it,
// since parent and child share the one open file.
//
// The file is root's alone (0600): a lock needs only an open for reading, so a file others
// may read would let any local user keep the daemon from ever starting. A lock held while
// the file names no running daemon (the daemon writes the pid of whichever process holds
// the lock, the detached one before its parent leaves) is such a squatter's: the file is
// replaced by a new one, which the squatter holds nothing of.
#pragma once

#include <sys/types.h>

inline constexpr char pid_file_path[] = "/var/run/orvand.pid";

// Opens and locks the pid file at `path`, made mode 0600. The locked descriptor (kept for
// the life of the process), or -1 when a running daemon holds the lock (*holder: its pid,
// from the file; 0 while a starting one has not written it), or -2 when the file cannot
// be opened, locked or replaced (logged). A daemon is a process whose name
// (/proc/PID/comm) is `program`; a lock held while the file names none is logged and the
// file replaced.
int lock_pid_file(const char *path, pid_t *holder, const char *program = "orvand");
// Replaces the file's content with `pid` and a newline. 0, or -1 (logged).
int write_pid_file(int fd, pid_t pid);

// The daemon's own lock, taken by main: after the detach, the new process writes its pid.
extern int pid_file_fd;
