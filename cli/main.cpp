// orvanctl: the command-line client of orvand. It talks to the daemon as any client does:
// form posts over /var/run/orvand.socket, the state files under /var/local/orvan, and the
// web server's pub/sub channels for live progress. See orvanctl(1).
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"

#ifndef ORVANCTL_VERSION
#define ORVANCTL_VERSION "0"
#endif

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orvanctl::parsed p = orvanctl::parse_args(args);
  if (!p.ok) {
    fprintf(stderr, "orvanctl: %s\n%s", p.error.c_str(), orvanctl::usage_text().c_str());
    return 2;
  }
  if (p.opt.what == orvanctl::verb::help) {
    fputs(orvanctl::usage_text().c_str(), stdout);
    return 0;
  }
  if (p.opt.what == orvanctl::verb::version) {
    puts("orvanctl " ORVANCTL_VERSION);
    return 0;
  }
  int rc = orvanctl::run(p.opt);
  // A failed write of the output (a closed pipe, a full disk) is a failure too.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (rc == 0) rc = 1;
  }
  return rc;
}
