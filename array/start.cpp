// Array start and stop. See start.h.
//
// Every event is posted through refresh_state_files, which releases the state lock while
// the hook runs: a variable read before an event may have changed after it, so texts that
// matter across one are copied first.
#include "array/start.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "array/hooks.h"
#include "array/md.h"
#include "array/status.h"
#include "devices/spin.h"
#include "pools/pool_facts.h"
#include "pools/volume.h"
#include "shares/services.h"
#include "shares/tierfs.h"
#include "shares/user_shares.h"
#include "state/config.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/mounts.h"
#include "util/shell.h"
#include "util/text.h"
#include "util/worker.h"

thread_maker create_start_thread = pthread_create;
thread_maker create_stop_thread = pthread_create;

namespace {

constexpr char forcesync[] = "/boot/config/forcesync";

// A status the array can start with unchanged: present as recorded, empty, or disabled.
bool unchanged_status(const char *status) {
  return strcmp(status, "DISK_OK") == 0 || strcmp(status, "DISK_NP") == 0 ||
         strstr(status, "_DSBL") != nullptr;
}

// A volume the stop could not unmount: its mount point, its slot (-1 for the user shares'
// views), and the processes that keep it busy.
struct busy_volume {
  std::string dir;
  int slot;
  std::vector<std::string> holders;
};

// At most this many holders are named per volume; a busy samba can have many.
constexpr size_t holders_named = 8;

void add_holder(std::string &list, const std::string &holder) {
  list += (list.empty() ? "" : ", ") + holder;
}

// The stop waits for nothing (any more).
void clear_busy() {
  put_var("fsBusy=");
  put_var("fsBusyBy=");
  for (int slot = 0; slot < flash_first; slot++) put_var("diskFsBusy.%i", slot);
}

// Says in the state files what the stop waits for: var.ini's fsBusy (the mount points) and
// fsBusyBy (who holds them), and a busy disk's own fsBusy in disks.ini ("unknown" when no
// process shows it: an export, a loop device or a mount inside it). The scan of /proc
// runs without the lock.
void show_busy(std::vector<busy_volume> busy) {
  {
    unlocked_scope scanning(state_lock);
    for (busy_volume &b : busy) b.holders = processes_using(b.dir);
  }
  clear_busy();  // a volume let go since the last round is no longer named
  std::string dirs, by;
  std::vector<std::string> named;
  for (const busy_volume &b : busy) {
    dirs += (dirs.empty() ? "" : ",") + b.dir;
    std::string who;
    for (size_t i = 0; i < b.holders.size(); i++) {
      if (i == holders_named) {
        add_holder(who, std::to_string(b.holders.size() - i) + " more");
        break;
      }
      add_holder(who, b.holders[i]);
      bool seen = false;
      for (const std::string &n : named) seen |= n == b.holders[i];
      if (!seen && named.size() < holders_named) named.push_back(b.holders[i]);
    }
    if (b.slot >= 0) put_var("diskFsBusy.%i=%s", b.slot, who.empty() ? "unknown" : who.c_str());
  }
  for (const std::string &n : named) add_holder(by, n);
  put_var("fsBusy=%s", dirs.c_str());
  put_var("fsBusyBy=%s", by.c_str());
}

// The stop waits without the state lock: the pages, a status post and the refresh go on.
void wait_unlocked(unsigned seconds) {
  unlocked_scope waiting(state_lock);
  sleep(seconds);
}

}  // namespace

int autostart() {
  if (!var_is("startArray", "yes")) {
    set_progress("Autostart disabled");
    return 0;
  }
  if (var_is("safeMode", "yes")) {
    set_progress("Autostart disabled (safe mode specified)");
    return 0;
  }
  for (int slot = 0; slot < slot_count; slot++) {
    const char *status = get_var("rdevStatus.%i", slot);
    if (status && !unchanged_status(status)) {
      set_progress("Autostart disabled (device configuration change)");
      return 0;
    }
  }
  INFO("Autostart enabled");
  return 1;
}

const char *parity_sync_option(bool skipped, const char *action, const char *sb_clean,
                               int num_new, const char **reason) {
  *reason = nullptr;
  if (skipped) {
    *reason = "skipping parity sync";
    return nullptr;
  }
  if (strstr(action, "check")) {
    // A bare "check" has nothing it could check; after a clean stop parity is trusted.
    if (strcmp(action, "check") != 0 && strcmp(sb_clean, "yes") != 0) return "correct";
    *reason = "nothing to sync";
    return nullptr;
  }
  if (strstr(action, "recon") || num_new != 0) return "";
  return nullptr;
}

int start_array() {
  std::string start_state = var_text("startState");
  std::string start_mode = var_text("startMode");
  if (!get_var("startState") || start_state != NEED_VAR("mdState")) {
    set_progress("stale configuration");
    return -1;
  }
  if (start_state == "SWAP_DSBL" && !var_is("fsCopyPrcnt", "100")) {
    set_progress("swap_dsbl copy not complete");
    return -1;
  }
  put_var("fsCopyPrcnt=0");
  copy_percent[0] = copy_percent[1] = 0;
  get_extra();
  bool skip_sync = start_state == "NEW_ARRAY" && get_var("md_invalidslot");
  if (!skip_sync) put_var("md_invalidslot");
  refresh_state_files("starting");

  // A form posted while the hook ran stores its own startState and startMode; the driver
  // starts with the ones it was asked for.
  put_var("startState=%s", start_state.c_str());
  put_var("startMode=%s", start_mode.c_str());
  int loaded = load_md_driver(1);
  if (loaded == -2) mdcmd_stop();  // started, but nothing may run on it without its volumes
  if (loaded < 0) return -1;
  // What the array runs in from now on, whatever a later post says.
  array_start.mode = start_mode;
  get_status(0);
  shcmd("touch %s", forcesync);
  // The marker says the array may have been written: it must outlive a power cut from now.
  if (!sync_file_and_directory(forcesync)) ERR("fsync: %s", forcesync);
  refresh_state_files("array_started");
  if (start_mode != "Normal") return 0;

  mount_disks();
  mount_user();
  get_status(0);
  refresh_state_files("disks_mounted");
  restart_services();

  std::string action = var_text("mdResyncAction");
  std::string clean = var_text("sbClean");
  const char *reason;
  const char *option =
      parity_sync_option(skip_sync, action.c_str(), clean.c_str(), get_var_int("mdNumNew"), &reason);
  if (reason) INFO("%s", reason);
  if (option) mdcmd_check(option);
  return 0;
}

void pstart_array(unique_fd &sock) {
  {
    locked_scope guard(state_lock);
    // The status is read again: a parity sync the start began shows with "Started".
    if (start_array() == 0) {
      get_status(0);
      settle_fs_state("Started", "", "started");
    } else {
      settle_fs_state("Stopped", nullptr, "stopped");
    }
    put_var("luksReformat");
    put_var("md_invalidslot");
    // The passphrase served this start; the next one brings its own.
    put_var("luksKey");
  }
  // Closing waits for the browser to close its side: never with the state lock held.
  if (sock) array_hooks.finish_connection(std::move(sock));
}

int cmdStart(const char *) {
  std::string md_state = NEED_VAR("mdState");
  if (md_state == "STARTED") {
    INFO("cmdStart: already started");
    return -1;
  }
  // A start's event hooks run without the lock: a second start (a double click, a second
  // page) must not run beside it, nor one while a stop or a copy is under way.
  if (const char *busy = array_busy()) {
    INFO("cmdStart: %s", busy);
    return -1;
  }
  int refusals = 0;
  if (md_state.compare(0, 6, "ERROR:") == 0) {
    INFO("%s: %s", "Zarvo array", md_state.c_str());
    refusals++;
  }
  for (int slot = pool_first; slot < pool_first + pool_count;) {
    int slots = get_var_int("diskSlots.%i", slot);
    const char *state = get_var("diskState.%i", slot);
    if (state && strncmp(state, "ERROR:", 6) == 0) {
      INFO("%s: %s", NEED_VAR("diskIdent.%i", slot), state);
      refusals++;
    }
    slot += slots > 0 ? slots : 1;
  }
  if (refusals) return -1;

  // The connection travels to the thread as its job: whoever holds the job owns it.
  auto sock = std::make_unique<unique_fd>(array_hooks.take_connection());
  set_fs_state("Starting", "");
  if (!start_worker(pstart_array, sock, create_start_thread)) {
    // Nobody else would ever answer the request the thread was to own.
    if (*sock) array_hooks.finish_connection(std::move(*sock));
    set_fs_state("Stopped", "");
    return -1;
  }
  return 1;
}

int stop_array() {
  mdcmd_nocheck("cancel");
  set_progress("Spinning up all drives...");
  poll_devices(poll_spinup_pool, nullptr);
  services_held = true;
  stop_services();
  set_progress("Stopping shuttle...");
  shcmd("/usr/local/sbin/shuttle stop");
  set_progress("Sync filesystems...");
  {
    // Writing back what is dirty can take long; it needs nothing of the daemon's.
    unlocked_scope syncing(state_lock);
    shcmd("sync");
  }
  refresh_state_files("unmounting_disks");
  // A busy file system must never lose data: wait for it, however long.
  while (unmount_user() != 0) {
    std::vector<busy_volume> busy;
    for (const char *dir : {user0_mount, user_mount})
      if (stat_mode(dir, S_IFDIR)) busy.push_back({dir, -1, {}});
    show_busy(std::move(busy));
    set_progress("Retry unmounting user share(s)...");
    wait_unlocked(5);
  }
  clear_busy();
  while (unmount_disks() != 0) {
    std::vector<busy_volume> busy;
    for (int slot = 0; slot < flash_first; slot++)
      if (is_fs_slot(slot) && var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Mounted"))
        busy.push_back({disk_mountdir(slot), slot, {}});
    show_busy(std::move(busy));
    set_progress("Retry unmounting disk share(s)...");
    update_ini("disks", iwrite_disks);
    wait_unlocked(5);
  }
  clear_busy();
  refresh_state_files("stopping_array");
  if (mdcmd_stop() == 0) {
    shcmd("rm -f %s", forcesync);
    shcmd("sync");
    put_var("sbClean=yes");
  } else {
    // The array may still be written to: the next start must check parity.
    INFO("stop_array: the md driver did not stop the array: %s kept", forcesync);
    put_var("sbClean=no");
  }
  services_held = false;
  restart_services();
  return 0;
}

void pstop_array(unique_fd &sock) {
  {
    locked_scope guard(state_lock);
    refresh_state_files("stopping");
    stop_array();
    refresh_state_files("stopped");
    set_fs_state("Stopped", "");
    // What the dispatcher does after a command that finished in place.
    pool_facts_changed();
    get_status(0);
    refresh_state_files(nullptr);
  }
  // The browser's request ends with the stop, as it always has.
  if (sock) array_hooks.finish_connection(std::move(sock));
}

int cmdStop(const char *) {
  if (!array_started()) {
    INFO("cmdStop: not started");
    return -1;
  }
  // Not under a start whose hook is running, nor between two volumes of a format: either
  // would carry on over a stopped array and end it "Started".
  if (const char *busy = array_busy()) {
    INFO("cmdStop: %s", busy);
    return -1;
  }
  // The stop runs in its own thread, which releases the lock while it waits for a busy
  // volume: the pages and their posts are answered meanwhile, and say what it waits for.
  auto sock = std::make_unique<unique_fd>(array_hooks.take_connection());
  set_fs_state("Stopping", "");
  if (!start_worker(pstop_array, sock, create_stop_thread)) {
    if (*sock) array_hooks.finish_connection(std::move(*sock));
    set_fs_state("Started", "");
    return -1;
  }
  return 1;
}

int cmdStatus(const char *) {
  // A volume whose disk did not answer is probed again: the disk may only have been slow.
  if (var_is("fsState", "Started"))
    for (int slot = 0; slot < flash_first; slot++)
      if (is_fs_slot(slot) &&
          var_text("diskFsStatus.%i", slot) == std::string("Unmountable: ") + probe_failed_reason)
        mount_disk(slot);
  restart_services();
  return 0;
}

int changeDevice(const char *) {
  if (!var_is("fsState", "Stopped")) {
    INFO("changeDevice: not stopped");
    return -1;
  }
  unload_md_driver();
  return 0;
}
