// The status refresh. See status.h.
#include "array/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "array/colour.h"
#include "array/md.h"
#include "devices/inventory.h"
#include "devices/luks.h"
#include "devices/spin.h"
#include "pools/volume.h"
#include "state/var.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/text.h"

void get_status(int mode) {
  // While a start's event hook runs, the driver and fsState belong to the start: a reload
  // would change the configuration the user asked to start under it.
  bool starting = var_is("fsState", "Starting");
  // The driver outlives a daemon that was killed: a new process that finds it loaded has
  // still read no disk.cfg and imported no device, so its first refresh reloads it.
  static bool imported = false;
  bool stale = !imported;
  imported = true;
  if (mdstatus() < 0) {
    load_md_driver(0);
  } else if (!starting && !array_started() && !copy_running() &&
             (device_inventory(1) > 0 || stale)) {
    unload_md_driver();
    load_md_driver(0);
  }
  poll_devices(mode, nullptr);
  // The poller's cycle may have let a Start in while it waited for a disk.
  starting = var_is("fsState", "Starting");
  get_statistics();
  if (var_is("mdState", "SWAP_DSBL")) {
    int percent = 100;
    if (get_var_int("mdSwapP") && copy_percent[0] < percent) percent = copy_percent[0];
    if (get_var_int("mdSwapQ") && copy_percent[1] < percent) percent = copy_percent[1];
    put_var("fsCopyPrcnt=%d", percent);
    if (!starting) put_var("fsState=%s", copy_running() ? "Copying" : "Stopped");
  }
  get_filesystem_status();
  put_var("shareShuttleActive=%s", stat_mode("/var/run/shuttle.pid", S_IFREG) ? "yes" : "no");
}

int mdcmd_stop() {
  std::vector<int> volumes;
  for (int slot = 0; slot < slot_count; slot++)
    if (is_data_slot(slot) || is_pool_slot(slot)) volumes.push_back(slot);
  disk_luksClose_each(volumes);
  for (int slot : volumes) {
    std::string n = std::to_string(slot);
    const char *fs_type = get_var("diskFsType.%i", slot);
    if (is_pool_slot(slot) && fs_type && *fs_type && var_is(("diskState." + n).c_str(), "STARTED"))
      put_var("diskState.%i=%s", slot, "STOPPED");
  }
  int rc = mdcmd("stop");
  if (rc == -1) {
    INFO("retry mdcmd stop");
    sleep(1);
    rc = mdcmd("stop");
  }
  shcmd_test("mv /tmp/orvan/dev/* /dev");
  unload_md_driver();
  put_var("startMode=Normal");
  array_start = start_record();
  get_status(0);
  return rc;
}

const char *array_busy() {
  // fsState may still say "Copying" after the copy ended, until the next refresh.
  if (copy_running()) return "Copying";
  for (const char *state : {"Starting", "Stopping", "Formatting"})
    if (var_is("fsState", state)) return state;
  return nullptr;
}
