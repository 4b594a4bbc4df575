// Following a long job: var.ini as the daemon publishes it on the channel "var" (or read
// from the file each second when the web server is not there), one live line on a
// terminal, a line per change otherwise, or one JSON object per change.
#pragma once

#include <csignal>
#include <string>

#include "ini.h"
#include "progress.h"

namespace orvanctl {

// Set by SIGINT and SIGTERM: the client stops following; the job goes on.
extern volatile sig_atomic_t interrupted;
void catch_interrupts();

enum exit_code {
  exit_done = 0,
  exit_failed = 1,
  exit_usage = 2,
  exit_no_daemon = 3,
  exit_interrupted = 130
};

// var.ini now; false (with a message on stderr) when it cannot be read.
bool read_var(ini_flat &var);

struct watch_request {
  bool json = false;
  // A job this client just asked for: wait for it to show (until the deadline) instead of
  // saying that nothing runs; `before` is var.ini from before the request, to tell a job
  // that already ended (sbSynced2 moved on) from one that never started.
  bool expect = false;
  job_kind expected = job_kind::none;
  ini_flat before;
  int expect_seconds = 15;
};

// Follows the job until it ends; the exit code (0 done, 1 failed or cancelled, 130 left
// running on Ctrl-C).
int watch(const watch_request &req);

}  // namespace orvanctl
