// The start-up sequence. See startup.h.
//
// Everything up to the detach runs in the foreground of the boot sequence, single-threaded
// and without the lock: the user's start-up hook and the boot-preparation script finish
// before the boot goes on, and clients that connect meanwhile wait in the socket's backlog.
#include "daemon/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "array/adopt.h"
#include "array/hooks.h"
#include "array/md.h"
#include "array/start.h"
#include "array/status.h"
#include "daemon/commands.h"
#include "daemon/pidfile.h"
#include "daemon/request.h"
#include "daemon/script.h"
#include "daemon/spindown.h"
#include "devices/cpuload.h"
#include "devices/flash.h"
#include "devices/hooks.h"
#include "devices/inventory.h"
#include "pools/hooks.h"
#include "shares/hooks.h"
#include "shares/services.h"
#include "shares/user_shares.h"
#include "shares/users.h"
#include "state/config.h"
#include "state/csrf.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/publish.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"
#include "util/worker.h"

namespace {

constexpr unsigned regular_file = S_IFREG;
constexpr unsigned executable_file = S_IFREG | S_IXUSR;
// Made once the boot's one-time work has run; /run is memory, so it lasts one boot.
constexpr char boot_work_done[] = "/run/orvand.boot-work-done";

void detect_safe_mode() {
  put_var("safeMode=%s", shcmd_test("grep -wq zarvosafemode /proc/cmdline") == 0 ? "yes" : "no");
  if (stat_mode("/boot/zarvosafemode", regular_file)) {
    put_var("safeMode=yes");
    // the request holds for this boot only
    unlink("/boot/zarvosafemode");
    INFO("safe mode indicated");
  }
}

void detect_unclean_shutdown() {
  if (stat_mode("/boot/config/forcesync", regular_file)) {
    put_var("sbClean=no");
    INFO("unclean shutdown detected");
  } else {
    put_var("sbClean=yes");
  }
}

// Why a directory found at `path` cannot be trusted, or nullptr when it can: it must be a
// real directory that root owns and only root may change.
const char *untrusted_because(const char *path) {
  struct stat st;
  if (lstat(path, &st) < 0) return "cannot be examined";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
  return nullptr;
}

// /tmp is everyone's, and the array's member partitions are moved into /tmp/orvan/dev while
// it runs (and back into /dev when it stops). A local user who made /tmp/orvan first, or
// left a link there, would get the device nodes or plant files in /dev; so anything found in
// the way that root did not make is moved aside, with a log line, and the directory made anew.
void make_private_dir(const char *path) {
  if (mkdir(path, 0755) == 0) return;
  if (errno != EEXIST) {
    ERR("mkdir: %s", path);
    return;
  }
  const char *why = untrusted_because(path);
  if (!why) return;
  // Moved into a new directory of an unpredictable name: a fixed name could be taken first
  // by the same user, and the move would fail with the untrusted directory left in use.
  std::string aside = std::string(path) + ".refused.XXXXXX";
  if (!mkdtemp(aside.data())) {
    ERR("mkdtemp: %s", aside.c_str());
    return;
  }
  aside += "/found";
  INFO("refusing %s: %s; moved to %s", path, why, aside.c_str());
  if (rename(path, aside.c_str()) < 0) {
    ERR("rename: %s %s", path, aside.c_str());
    return;
  }
  if (mkdir(path, 0755) < 0) ERR("mkdir: %s", path);
}

// The owner's start-up hook and the boot preparation belong to the boot, not to a daemon
// start: one started again in the same boot (after a crash or an upgrade) skips them.
void run_boot_work_once() {
  bool again = stat_mode(boot_work_done, regular_file);
  if (again)
    INFO("started again in this boot: the start-up hook and bootprep ran already: skipped");
  else if (stat_mode("/boot/config/startup", regular_file))
    shcmd("/usr/bin/bash /boot/config/startup");
  for (const char *dir : {"/tmp/orvan", "/tmp/orvan/dev", "/tmp/orvan/mnt"}) make_private_dir(dir);
  if (again) return;
  shcmd_test("/usr/local/sbin/bootprep");
  unique_fd marker(open(boot_work_done, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!marker) ERR("open: %s", boot_work_done);
}

// What daemon(0, 0) does, except that the pid file names the detached process before the
// foreground one exits: a service manager reads it as soon as that one is gone. The lock
// comes along with the descriptor, shared by both.
int detach() {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child > 0) {
    if (pid_file_fd >= 0) write_pid_file(pid_file_fd, child);
    _exit(0);
  }
  if (setsid() < 0) return -1;
  if (chdir("/") < 0) return -1;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  for (int fd = 0; fd < 3; fd++) dup2(null, fd);  // dup2 clears close-on-exec on 0-2
  if (null > 2) close(null);
  return 0;
}

}  // namespace

// The layers below call up only through these: a new hook gets its real function here, and
// hooks_test shows none is left out.
void install_hooks() {
  // The start thread owns the request it answers.
  array_hooks.take_connection = take_current_connection;
  array_hooks.finish_connection = [](unique_fd fd) { close_connection(std::move(fd)); };
  array_hooks.pool_name_to_browser = [](const char *name) { replace_name_query(name); };
  // A spin-down by command judges the array disks by their counters as they stand.
  devices_hooks.refresh_io_counters = [] { mdstatus(); };
  // A spin command's thread owns its request, as the start thread does, and ends with the
  // dispatcher's refresh.
  devices_hooks.take_connection = take_current_connection;
  devices_hooks.finish_connection = [](unique_fd fd) { close_connection(std::move(fd)); };
  devices_hooks.refresh_after_command = [] { refresh_after_command(); };
  // The volumes list the user shares, whose code builds on the volumes.
  pools_hooks.load_share_config = get_user_share_config;
  pools_hooks.share_name_valid = [](const char *name) { return valid_share_name(name) != 0; };
  // The browser redirects and the web server's control live up here.
  shares_hooks.share_name_to_browser = [](const char *name) { replace_name_query(name); };
  shares_hooks.replace_origin = replace_origin;
  shares_hooks.signal_nginx = signal_nginx;
  shares_hooks.restart_services = restart_services;
  set_devs_writer(iwrite_devs);  // devs.ini comes from the device table, above state/
}

void content_init() {
  // Before anything is written: what this boot's previous daemon last published, if any.
  previous_run before = read_previous_run("/var/local/orvan/var.ini");
  // Only a daemon of this boot loads the md driver: with it loaded, the token in var.ini is
  // this boot's, and the pages already open keep working with it.
  if (!before.csrf_token.empty() && access(mdstat_path, R_OK) == 0 &&
      keep_csrf_token(before.csrf_token.c_str()) == 0)
    INFO("restarted: the token of the pages already open is kept");
  register_commands();
  install_hooks();
  get_config("/etc/zarvo-version", {});
  INFO("Zarvo(tm) System Management Utility version %s", NEED_VAR("version"));
  INFO("Copyright (C) Zarvo Systems. All rights reserved.");

  put_var("MAX_ARRAYSZ=%d", MAX_ARRAYSZ);
  put_var("MAX_CACHESZ=%d", 120);
  put_var("MAX_FLASHSZ=%d", 1);
  put_var("startMode=Normal");
  put_var("fsState=Stopped");
  put_var("fsProgress=");
  put_var("fsCopyPrcnt=0");
  put_var("fsBusy=");
  put_var("fsBusyBy=");
  put_var("shareCount=0");
  put_var("slot_mask=0");
  put_var("tierfs_mask=0");
  put_reservedNames();

  run_boot_work_once();

  detect_safe_mode();
  detect_unclean_shutdown();
  put_var("SYS_FLASH_SLOTS=%i", 1);

  get_ident();
  put_ident();  // written back normalised; the access script applies it
  get_flash();
  get_share_settings();
  read_users();
  // danger() guards the boot device from here on; it must be known before any device work
  set_boot_device();

  if (detach() < 0) {
    perror("daemon");
    exit(1);
  }

  {
    locked_scope guard(state_lock);
    shcmd("modprobe zfs");
    if (adopt_array(before)) {
      // The web server runs on as well: it only needs the state files again.
      if (shcmd_test("/etc/rc.d/rc.nginx status &> /dev/null") == 0) {
        publish_all(state_dir);
        read_tokens("/var/local/orvan/nginx.ini", "");
      } else {
        signal_nginx("start");
      }
    } else {
      unload_md_driver();
      // Loads the driver and imports the devices; the load writes every state file.
      get_status(0);
      restart_services();
      if (autostart()) {
        put_var("startState=STOPPED");
        orvan_cmd("cmdStart", "");
      }
      report_interrupted_copy(before);
      signal_nginx("start");
    }
  }

  // Run for the life of the process; never joined.
  for (void (*body)() : {pinotify_publish, pheartbeat, pspindown, pprovision}) start_worker(body);
}

int signal_nginx(const char *action) {
  bool start = strcmp(action, "start") == 0;
  if (start) {
    shcmd("/etc/rc.d/rc.php-fpm start");
    if (stat_mode("/etc/rc.d/rc.zarvo-api", executable_file)) shcmd("/etc/rc.d/rc.zarvo-api install");
  }
  shcmd("/etc/rc.d/rc.nginx %s", action);
  // A freshly started web server holds no channel yet, and a reloaded or restarted one has
  // lost its messages with its old workers: pages opened now would wait for the next
  // change of each file. (The publisher thread checks again each second, for a reload whose
  // new workers come up after this.)
  if (start || strcmp(action, "reload") == 0 || strcmp(action, "restart") == 0) publish_all(state_dir);
  if (start && stat_mode("/etc/rc.d/rc.bootvol_backup", executable_file))
    shcmd("/etc/rc.d/rc.bootvol_backup start");
  if (start || strcmp(action, "reload") == 0) read_tokens("/var/local/orvan/nginx.ini", "");
  return 0;
}
