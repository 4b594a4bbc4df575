// The commands of orvanctl, each: check what it needs, post what the GUI would post, and
// judge the outcome from the state files (and the system log when the daemon refused).
#pragma once

#include "args.h"

namespace orvanctl {

// Runs the parsed command; the process's exit code.
int run(const options &o);

}  // namespace orvanctl
