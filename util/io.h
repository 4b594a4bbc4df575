// The one send loop: writing all of a buffer, or all of a file, to a descriptor.
//
// Why: a write to a socket or pipe may take less than asked, and a signal may interrupt it;
// every sender needs the same loop, so there is one.
//
// Invariants: EINTR is retried; the loop stops at the first transfer that fails (< 0) or
// moves nothing (0, the peer or the file ended early). Nothing is logged: the caller knows
// what it was sending.
#pragma once

#include <sys/types.h>

#include <cstddef>

// len when everything went out (0 for len 0), else the failing transfer's result (0 or -1,
// errno set).
ssize_t write_all(int fd, const char *buf, size_t len);
// The same for len bytes of `file` from its current offset, by sendfile(2), which advances
// that offset.
ssize_t sendfile_all(int fd, int file, size_t len);
