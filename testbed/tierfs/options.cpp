/*
 * Walks the command line once to fill an options record. -disks goes through parse_disks, each -o
 * and any other dash word pass to FUSE in order, and the single bare word is the mount point.
 */
#include "options.h"

#include <cstring>

#include "rules.h"

namespace tierfs {

bool parse_options(int argc, const char *const *argv, options &o, std::string &why) {
  bool have_mask = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-disks" || arg == "-o") {
      // An empty next word counts as missing, so "-disks ''" fails here rather than in
      // parse_disks.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        why = arg + " needs a value";
        return false;
      }
      std::string value = argv[++i];
      if (arg == "-o") {
        o.fuse_args.push_back("-o");
        o.fuse_args.push_back(value);
      } else if (!parse_disks(value, o.mask)) {
        why = "bad disk mask: " + value;
        return false;
      } else {
        have_mask = true;
      }
    } else if (arg == "-f") {
      o.foreground = true;
    } else if (!arg.empty() && arg[0] == '-') {
      o.fuse_args.push_back(arg);
    } else if (o.mountpoint.empty() && !arg.empty()) {
      o.mountpoint = arg;
    } else {
      why = "unexpected argument: " + arg;
      return false;
    }
  }
  if (o.mountpoint.empty())
    why = "no mount point";
  else if (!have_mask)
    why = "no -disks mask";
  // why stays empty only on success, which is what the result reports.
  return why.empty();
}

}  // namespace tierfs
