// tierfs: the test bed's union file system for user shares (see README.md).
//
//   tierfs MOUNTPOINT -disks MASK [-o OPTIONS]... [-f] [FUSE ARGUMENTS]...
//
// It goes to the background only once the mount is in place, so the command that started
// it finds the union there when it returns; a command line, volume or mount that fails
// exits non-zero with nothing mounted. An unmount of MOUNTPOINT (or SIGTERM) ends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"
#include "log.h"
#include "options.h"
#include "testbed/background.h"
#include "view.h"

using namespace tierfs;

int main(int argc, char **argv) {
  options o;
  std::string why;
  if (!parse_options(argc, argv, o, why)) {
    fprintf(stderr,
            "tierfs: %s\nusage: tierfs MOUNTPOINT -disks MASK [-o OPTIONS]... [-f] "
            "[FUSE ARGUMENTS]...\n",
            why.c_str());
    return 2;
  }
  log_open(true);
  // Modes arrive with the caller's umask already applied; ours must not apply again.
  umask(0);
  if (view_open(o.mask) < 0) return 1;

  std::vector<std::string> words = {argv[0], "-o", "fsname=tierfs,subtype=tierfs"};
  words.insert(words.end(), o.fuse_args.begin(), o.fuse_args.end());
  std::vector<char *> fargv;
  for (std::string &w : words) fargv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), fargv.data());
  fuse_operations ops = fs_operations();
  fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) {
    fprintf(stderr, "tierfs: bad FUSE options\n");
    return 1;
  }
  if (!o.foreground && !testbed::go_background()) {
    fuse_destroy(f);
    return 1;
  }
  if (fuse_mount(f, o.mountpoint.c_str()) != 0) {
    logf(LOG_ERR, "cannot mount %s", o.mountpoint.c_str());
    testbed::tell_ready(false);
    fuse_destroy(f);
    return 1;
  }
  if (!o.foreground) {
    closelog();
    log_open(false);
    testbed::detach_stdio();
  }
  std::string names;
  for (const volume &v : view().volumes) names += " " + v.name;
  logf(LOG_INFO, "%s: mask %llu, volumes:%s", o.mountpoint.c_str(),
       static_cast<unsigned long long>(o.mask), names.empty() ? " none" : names.c_str());
  fuse_set_signal_handlers(fuse_get_session(f));
  testbed::tell_ready(true);

  fuse_loop_config *cfg = fuse_loop_cfg_create();
  int r = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  logf(LOG_INFO, "%s: unmounted", o.mountpoint.c_str());
  return r < 0 ? 1 : 0;
}
