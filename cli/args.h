// The command line of orvanctl: a command, its operands and options. Global options
// (--json, --help, --version) go anywhere; everything unknown is a usage error (exit 2).
// What each command takes is its row of the command table (commands.h).
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace orvanctl {

struct parsed {
  bool ok = false;
  options opt;
  std::string error;  // for people, when !ok
};

parsed parse_args(const std::vector<std::string> &args);

// The usage text printed by --help and after a usage error, made from the command table.
const std::string &usage_text();

}  // namespace orvanctl
