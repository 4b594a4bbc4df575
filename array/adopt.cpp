// Start-up under a running array. See adopt.h.
#include "array/adopt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "array/md.h"
#include "array/start.h"
#include "array/status.h"
#include "devices/luks.h"
#include "devices/spin.h"
#include "pools/pool_config.h"
#include "pools/pool_state.h"
#include "pools/volume.h"
#include "shares/services.h"
#include "shares/user_shares.h"
#include "state/config.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/mounts.h"
#include "util/shell.h"

namespace {

constexpr char forcesync[] = "/boot/config/forcesync";

// The slots mount_disks mounts: every volume slot but an empty or new array disk and a pool
// without devices.
bool mounted_by_start(int slot) {
  if (!is_fs_slot(slot)) return false;
  if (is_array_slot(slot)) {
    std::string status = var_text("rdevStatus.%i", slot);
    return status != "DISK_NP" && status != "DISK_NEW";
  }
  return !is_pool_slot(slot) || get_var_int("diskNumDevices.%i", slot) != 0;
}

// A pool and its subpools as started with the array, their members left as they are.
void mark_pool_started(int slot) {
  std::string name = var_text("diskIdent.%i", slot);
  for (const char *kind = ""; kind;) {
    put_var("diskState.%i=STARTED", slot);
    slot += std::max(1, get_var_int("diskSlots.%i", slot));
    kind = next_subpool_kind(slot, name.c_str());
  }
}

// Every encrypted volume whose mapping is not open: a start cut short before it opened them.
bool encrypted_volume_closed() {
  for (int slot = 0; slot < flash_first; slot++) {
    if (!mounted_by_start(slot)) continue;
    std::string type;
    int encrypted = 0;
    disk_fs_type(slot, &type, &encrypted);
    if (encrypted && var_text("diskNameMapped.%i", slot).rfind("mapper/", 0) != 0) return true;
  }
  return false;
}

// The stop's tail, for a stop cut short once the driver had stopped the array.
void finish_stop() {
  shcmd("rm -f %s", forcesync);
  shcmd("sync");
  put_var("sbClean=yes");
}

}  // namespace

previous_run read_previous_run(const char *var_ini) {
  previous_run p;
  unique_file f(fopen(var_ini, "re"));
  if (!f) return p;
  for_each_setting(
      f.get(),
      [&p](const char *key, const char *value) {
        if (strcmp(key, "fsState") == 0)
          p.fs_state = value;
        else if (strcmp(key, "startMode") == 0)
          p.start_mode = value;
        else if (strcmp(key, "sbClean") == 0)
          p.sb_clean = value;
        else if (strcmp(key, "safeMode") == 0)
          p.safe_mode = value;
        else if (strcmp(key, "csrf_token") == 0)
          p.csrf_token = value;
        else if (strcmp(key, "fsCopyPrcnt") == 0)
          p.copy_percent = value;
      },
      true);
  return p;
}

int adopt_array(const previous_run &before) {
  bool loaded = mdstatus() == 0;
  if (!loaded || !array_started()) {
    if (before.fs_state == "Stopping") {
      // The partitions the start hid come back before the devices are imported.
      shcmd_test("mv /tmp/orvan/dev/* /dev");
      INFO("array stop was interrupted after the md driver stopped the array: completed");
      finish_stop();
    } else if (before.fs_state == "Starting") {
      INFO(
          "array start was interrupted before the md driver started the array: undone, the "
          "array is stopped");
    }
    return 0;
  }

  bool starting = before.fs_state == "Starting";
  bool stopping = before.fs_state == "Stopping";
  bool formatting = before.fs_state == "Formatting";
  INFO("md driver runs a started array: taking it over");
  // Decided at boot by the previous daemon: the marker it finds now is the running array's.
  if (before.sb_clean == "yes" || before.sb_clean == "no")
    put_var("sbClean=%s", before.sb_clean.c_str());
  if (before.safe_mode == "yes") put_var("safeMode=yes");
  put_var("fsState=Starting");  // no status refresh may reload the driver meanwhile
  adopt_md_driver();
  learn_spin_states();

  std::vector<bool> on(static_cast<size_t>(flash_first), false);
  // Slots whose mount point holds something else: never mounted over, never in a view.
  std::vector<bool> foreign(static_cast<size_t>(flash_first), false);
  bool anything = false;
  for (int slot = 0; slot < flash_first; slot++) {
    if (!mounted_by_start(slot)) continue;
    switch (adopt_disk(slot)) {
      case adoption::none: break;
      case adoption::taken: on[static_cast<size_t>(slot)] = anything = true; break;
      case adoption::foreign: foreign[static_cast<size_t>(slot)] = true; break;
    }
  }
  bool views = !mounted_type("/mnt/user").empty() || !mounted_type("/mnt/user0").empty();
  anything = anything || views;
  // The mode the array runs in: whatever mounted anything started normally.
  std::string mode = anything                     ? "Normal"
                     : !before.start_mode.empty() ? before.start_mode
                                                  : "Maintenance";
  if (!anything && before.start_mode.empty())
    INFO("array runs with nothing mounted: taken as started in maintenance mode");
  bool normal = mode == "Normal";
  bool complete = starting && normal;

  if (complete && encrypted_volume_closed()) {
    // The passphrase went with the killed daemon; the key file may still open them.
    if (int rc = missing_luks()) {
      INFO(
          "array start was interrupted before its encrypted volumes were opened (%s): undone, "
          "the array is stopped",
          luks_status_text(rc));
      set_progress(luks_status_text(rc));
      put_var("fsState=Stopped");
      mdcmd_stop();
      return 0;
    }
  }

  put_var("startMode=%s", mode.c_str());
  array_start.mode = mode;
  for (int slot = pool_first; slot < pool_first + pool_count;) {
    std::string name = var_text("diskIdent.%i", slot);
    int slots = std::max(1, total_pool_slots(slot, name.c_str()));
    if (!var_text("diskState.%i", slot).starts_with("ERROR:")) {
      // A pool the killed start never reached is started as that start would have.
      if (complete && !on[static_cast<size_t>(slot)] && !foreign[static_cast<size_t>(slot)])
        start_pool(slot);
      else
        mark_pool_started(slot);
    }
    slot += slots;
  }
  if (access(forcesync, F_OK) != 0) shcmd("touch %s", forcesync);

  uint64_t mask = 0;
  for (int slot = 0; slot < MAX_ARRAYSZ && slot < flash_first; slot++) {
    if (!is_fs_slot(slot) || var_text("rdevStatus.%i", slot) == "DISK_NP" ||
        foreign[static_cast<size_t>(slot)])
      continue;
    // After a stop cut short, a disk it unmounted is not shown unmountable.
    if (normal && (!stopping || on[static_cast<size_t>(slot)])) mask |= uint64_t{1} << slot;
  }
  put_var("slot_mask=%" PRIu64, mask);
  if (normal && !stopping) {
    // A start cut short before its mounts, or a volume that did not mount at the start (or
    // whose format was cut short): mounted now as the start would, or shown why not.
    for (int slot = 0; slot < flash_first; slot++)
      if (mounted_by_start(slot) && !on[static_cast<size_t>(slot)] &&
          !foreign[static_cast<size_t>(slot)])
        mount_disk(slot);
  }
  adopt_user(normal && !stopping);
  get_status(0);
  settle_fs_state("Started", "", nullptr);
  if (!stopping) adopt_services();

  if (complete && get_var_int("mdResyncPos") == 0) {
    std::string action = var_text("mdResyncAction");
    std::string clean = var_text("sbClean");
    const char *reason;
    const char *option =
        parity_sync_option(false, action.c_str(), clean.c_str(), get_var_int("mdNumNew"), &reason);
    if (reason) INFO("%s", reason);
    if (option) mdcmd_check(option);
  }
  if (formatting && get_var_int("mdResyncPos") != 0 && get_var_int("mdResync") == 0)
    mdcmd_check("resume");  // paused by the format

  if (starting)
    INFO("array start was interrupted after the md driver started the array: completed");
  else if (stopping)
    INFO(
        "array stop was interrupted with the array started: what is still mounted stays so; "
        "Stop completes it");
  else if (formatting)
    INFO("format was interrupted: a volume it did not finish is offered for Format again");
  INFO("array taken over: %s mode, %d volumes mounted", mode.c_str(), get_var_int("fsNumMounted"));
  get_status(0);
  refresh_state_files(nullptr);
  return 1;
}

std::string interrupted_copy_text(const std::string &percent) {
  // Only a number from the file goes into the text.
  bool number = !percent.empty() && percent.size() <= 3 &&
                percent.find_first_not_of("0123456789") == std::string::npos;
  return "Parity-swap copy interrupted at " + (number ? percent : std::string("?")) +
         "%: it ended with the daemon; Copy starts it over";
}

void report_interrupted_copy(const previous_run &before) {
  if (before.fs_state != "Copying") return;
  std::string text = interrupted_copy_text(before.copy_percent);
  if (var_text("mdState") == "SWAP_DSBL")
    set_progress(text.c_str());  // logged there too
  else
    INFO("%s (the array no longer waits for it)", text.c_str());
}
