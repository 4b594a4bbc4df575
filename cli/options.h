// What a command line asks for: the command (a verb) and its operands and options, as
// parse_args (args.h) reads them and the commands (commands.h) take them.
#pragma once

#include <string>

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
  watch,
  alerts,
  alerts_test,
  alerts_password
};

struct options {
  verb what = verb::help;
  bool json = false;
  bool correct = false;  // check --correct (the daemon's default is read-only)
  std::string target;    // spin: a disk or pool name; share/user: the name
  std::string comment;   // share add --comment, user add --desc
  unsigned lines = 20;   // log -n
};

}  // namespace orvanctl
