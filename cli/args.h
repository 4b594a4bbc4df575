// The command line of orvanctl: a command, its operands and options. Global options
// (--json, --help, --version) go anywhere; everything unknown is a usage error (exit 2).
#pragma once

#include <string>
#include <vector>

namespace orvanctl {

enum class verb {
  help,
  version,
  status,
  start,
  stop,
  check,
  check_pause,
  check_resume,
  check_cancel,
  format,
  spin_up,
  spin_down,
  share_list,
  share_add,
  share_rm,
  user_list,
  user_add,
  user_rm,
  log,
  watch
};

struct options {
  verb what = verb::help;
  bool json = false;
  bool correct = false;  // check --correct (the daemon's default is read-only)
  std::string target;    // spin: a disk or pool name; share/user: the name
  std::string comment;   // share add --comment, user add --desc
  unsigned lines = 20;   // log -n
};

struct parsed {
  bool ok = false;
  options opt;
  std::string error;  // for people, when !ok
};

parsed parse_args(const std::vector<std::string> &args);

// The usage text printed by --help and after a usage error.
extern const char usage_text[];

}  // namespace orvanctl
