// The md driver interface and device import. See md.h.
#include "array/md.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "array/colour.h"
#include "array/history.h"
#include "devices/flash.h"
#include "devices/inventory.h"
#include "devices/luks.h"
#include "devices/partition.h"
#include "pools/fs_types.h"
#include "pools/pool_config.h"
#include "pools/pool_state.h"
#include "pools/slot_device.h"
#include "state/config.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"

std::atomic<int> copy_percent[2];
start_record array_start;

namespace {

constexpr char load_command[] = "/sbin/modprobe md-mod super=/boot/config/super.dat";

// Step 3 of a load: the slot's variables and its import into the driver. `send` 0 builds
// the variables alone, for a driver that runs the array already.
void import_array_slot(int slot, int *erased_count, bool send = true) {
  if (slot == 0 || slot == MAX_ARRAYSZ - 1) {
    put_var("diskIdent.%i=%s", slot, slot == 0 ? "parity" : "parity2");
    put_var("diskType.%i=Parity", slot);
  } else {
    put_var("diskIdent.%i=disk%d", slot, slot);
    put_var("diskType.%i=Data", slot);
    reset_fs_status(slot);
    put_var("diskSlots.%i=1", slot);
  }

  device *d = assign_device_by_slot(slot);
  uint64_t start = 0, size_kib = 0;
  int erased = 0;
  if (d) {
    int rc = put_rdevFormat(slot, d->name.c_str(), &start, &size_kib);
    if (rc < 0) {
      // An unreadable layout is never imported: the driver would use whatever is there.
      INFO("ckmbr error: %d", rc);
      d = nullptr;
    } else if (rc == 1) {
      erased = 1;
      ++*erased_count;
    }
  } else {
    put_var("rdevFormat.%i=0", slot);
    put_var("rdevFormatString.%i=-", slot);
  }

  if (d) {
    if (send)
      mdcmd("import %i %s %lu %llu %i %s", slot, d->name.c_str(), static_cast<unsigned long>(start),
            static_cast<unsigned long long>(size_kib), erased, d->id.c_str());
    publish_device_flags(slot, d);
    // The array device offers no discard, whatever its member supports.
    put_var("rdevDiscard.%i=%i", slot, 0);
    put_var("diskNumDevices.%i=1", slot);
  } else {
    if (send) mdcmd("import %i", slot);
    clear_device_flags(slot);
    put_var("diskNumDevices.%i=0", slot);
  }
  put_var("rdevSpundown.%i=0", slot);
  put_var("rdevNumReads.%i=0", slot);
  put_var("rdevNumWrites.%i=0", slot);
  put_var("rdevTemp.%i=*", slot);
}

void publish_array_luks_states() {
  // Only a volume configured encrypted is probed (side by side): a plain one's state is
  // "not encrypted" whatever its device holds, as a start would mount it.
  std::vector<int> probed;
  std::vector<std::string> names;
  int states[MAX_ARRAYSZ] = {};
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    std::string type = var_text("diskFsType.%i", slot);
    if (type.empty()) continue;
    bool encrypted = strncmp(type.c_str(), "luks:", 5) == 0;
    std::string status = var_text("rdevStatus.%i", slot);
    if (!encrypted) {
      states[slot] = 0;
    } else if (status == "DISK_OK" || status == "DISK_NEW") {
      std::string name = var_text("rdevName.%i", slot);
      names.push_back(name + partition_suffix(name.c_str()));
      probed.push_back(slot);
    } else {
      states[slot] = luks_retval(1);
    }
  }
  std::vector<int> found = device_luks_states(names);
  for (size_t i = 0; i < probed.size(); i++) states[probed[i]] = found[i];
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    put_var("diskLuksState.%i=%d", slot, states[slot]);
    put_var("diskNameMapped.%i=", slot);
  }
}

// Steps 5-6 of a start: a file system that the driver rebuilt or treats as new gets a new
// UUID, so it is never mistaken for the disk it replaces.
void renew_rebuilt_uuids() {
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    if (var_text("diskName.%i", slot).empty()) continue;
    std::string status = var_text("rdevStatus.%i", slot);
    if (status.find("_DSBL") == std::string::npos && status != "DISK_INVALID") continue;
    // The stored value itself: an encrypted volume ("luks:xfs") keeps its UUID.
    const fs_type *fs = fs_type_of(var_text("diskFsType.%i", slot));
    std::string mapped = var_text("diskNameMapped.%i", slot);
    if (fs && fs->new_uuid) shcmd("%s /dev/'%s'", fs->new_uuid, shell_quote(mapped.c_str()));
  }
}

// The common tail of a load and a start: the pools (started with the array when `start`),
// the flash slot, and the settings files written back.
int load_tail(int start, const char *event = "driver_loaded") {
  pool_first = slot_count;
  pool_count = import_pools(pool_first, start);
  slot_count = pool_first + pool_count;
  flash_first = slot_count;
  flash_count = import_flash_device(flash_first);
  name_unassigned_devices();
  get_statistics();
  put_disk_settings();
  put_pool_settings_mult(pool_first, pool_count);
  refresh_state_files(event);
  return 0;
}

// Step 5 of a start: an array disk still "auto" is given the type found on it.
void recover_auto_disks() {
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++)
    if (!var_text("diskName.%i", slot).empty() &&
        var_is(("diskFsType." + std::to_string(slot)).c_str(), "auto"))
      recover_pool(slot);
}

// Step 3 for every slot, and the counts that follow from them; `send` as above.
void import_array_slots(bool send) {
  int erased = 0;
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) import_array_slot(slot, &erased, send);
  slot_count = MAX_ARRAYSZ;
  mdstatus();
  put_var("mdNumErased=%d", erased);
  int sb_disks = get_var_int("sbNumDisks");
  if (sb_disks > 2 && get_var_int("SYS_ARRAY_SLOTS") < sb_disks)
    put_var("SYS_ARRAY_SLOTS=%d", sb_disks);
  publish_array_luks_states();
}

int load_and_import() {
  device_inventory(0);
  purge_disk_vars(0);
  slot_count = pool_count = flash_count = 0;
  get_disk_settings();

  shcmd("%s", load_command);
  copy_percent[0] = copy_percent[1] = 0;
  mdstatus();

  import_array_slots(true);
  return load_tail(0);
}

int start_and_import() {
  tune_queue_all();
  set_md_tuning();
  if (get_var("md_invalidslot")) {
    // The numbers follow the disks present, whatever the form posted.
    int first = get_var_int("rdevSize.0") ? 99 : 0;
    int second = get_var_int("rdevSize.29") ? 99 : 29;
    mdcmd("set invalidslot %d %d", first, second);
  }
  const char *start_state = get_var("startState");
  if (!mdcmd_start(start_state ? start_state : "")) {
    set_progress("Start error");
    return -1;
  }
  // Every encrypted volume opens now, or nothing is mounted: a volume whose key is missing
  // would show as a wrong file system and be offered for formatting. The page's explicit
  // "reformat" choice goes on without it.
  array_start.luks_reformat = get_var("luksReformat") != nullptr;
  if (int rc = missing_luks()) {
    set_progress(luks_status_text(rc));
    return -2;
  }
  recover_auto_disks();
  renew_rebuilt_uuids();
  unassign_slots(MAX_ARRAYSZ, INT_MAX - MAX_ARRAYSZ);
  purge_disk_vars(MAX_ARRAYSZ);
  slot_count = MAX_ARRAYSZ;
  return load_tail(1);
}

// Step 4 of a start, done again: whatever of it a killed daemon left undone (the member
// partitions hidden) is done, and the rest is only recorded.
void hide_started_members() {
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    if (valid_rdevFormat(slot)) {
      std::string name = var_text("rdevName.%i", slot);
      std::string node = "/dev/" + name + partition_suffix(name.c_str());
      if (access(node.c_str(), F_OK) == 0)
        shcmd_test("mv /dev/'%s%s' /tmp/orvan/dev", shell_quote(name.c_str()),
                   partition_suffix(name.c_str()));
    }
    put_var("diskIdSlot.%i=-", slot);
    std::string name = var_text("diskName.%i", slot);
    // An encrypted volume the start opened is reached through its mapping.
    bool open = !name.empty() && access(("/dev/mapper/" + name).c_str(), F_OK) == 0;
    put_var("diskNameMapped.%i=%s%s", slot, open ? "mapper/" : "", name.c_str());
    if (open) put_var("diskLuksState.%i=1", slot);
  }
}

}  // namespace

int adopt_md_driver() {
  device_inventory(0);
  purge_disk_vars(0);
  slot_count = pool_count = flash_count = 0;
  get_disk_settings();
  copy_percent[0] = copy_percent[1] = 0;
  if (mdstatus() < 0) return -1;
  import_array_slots(false);
  hide_started_members();
  // The pools are loaded as they stand; the caller decides what of their start is done.
  return load_tail(0, nullptr);
}

void unload_md_driver() { shcmd_test("/sbin/rmmod md-mod &> /dev/null"); }

int mdcmd(const char *fmt, ...) {
  char cmd[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  unique_fd fd(open(mdcmd_path, O_WRONLY | O_SYNC | O_CLOEXEC));
  if (!fd) {
    ERR("open");
    return -1;
  }
  size_t len = strlen(cmd);
  ssize_t rc = write(fd.get(), cmd, len);
  fd.reset();
  if (rc != static_cast<ssize_t>(len)) {
    ERR("write: %s retval: %d", cmd, static_cast<int>(rc));
    return -1;
  }
  return 0;
}

int mdstatus() {
  if (read_tokens(mdstat_path, "") < 0) return -1;
  if (var_is("mdState", "STOPPED") && var_is("mdNumDisks", "0") &&
      get_var_int("SYS_ARRAY_SLOTS") >= 3)
    put_var("mdState=ERROR:NO_DEVICES");
  if (var_is("mdState", "SWAP_DSBL")) {
    const struct {
      const char *key;
      int parity;
    } swaps[] = {{"mdSwapP", 0}, {"mdSwapQ", MAX_ARRAYSZ - 1}};
    for (int i = 0; i < 2; i++) {
      int data = get_var_int("%s", swaps[i].key);
      if (!data) continue;
      if (copy_percent[i] >= 100) {
        put_var("rdevStatus.%i=DISK_OK", swaps[i].parity);
        put_var("rdevStatus.%i=DISK_INVALID", data);
      } else {
        put_var("rdevStatus.%i=DISK_NEW", swaps[i].parity);
      }
    }
  }
  note_sync_history();
  return 0;
}

int load_md_driver(int mode) { return mode == 0 ? load_and_import() : start_and_import(); }

int mdcmd_start(const char *state) {
  mdcmd("start %s", state);
  mdstatus();
  if (!var_is("mdState", "STARTED")) return 0;
  shcmd("udevadm settle");
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    if (var_text("rdevStatus.%i", slot) == "DISK_INVALID") mkmbr_disk(slot);
    if (valid_rdevFormat(slot)) {
      // The member's partition belongs to the driver now; nobody may mount it directly.
      std::string name = var_text("rdevName.%i", slot);
      shcmd_test("mv /dev/'%s%s' /tmp/orvan/dev", shell_quote(name.c_str()),
                 partition_suffix(name.c_str()));
    }
    put_var("diskIdSlot.%i=-", slot);
    put_var("diskNameMapped.%i=%s", slot, var_text("diskName.%i", slot).c_str());
  }
  return 1;
}

namespace {

// One value of the driver's status, read afresh and without touching the variables (a wait
// polls it); "" when the driver or the key is not there.
std::string md_status_value(const char *key) {
  unique_file f(fopen(mdstat_path, "re"));
  if (!f) return "";
  char line[512];
  size_t len = strlen(key);
  while (fgets(line, sizeof line, f.get())) {
    if (strncmp(line, key, len) != 0 || line[len] != '=') continue;
    std::string value = line + len + 1;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
  }
  return "";
}

bool md_status_zero(const char *key) {
  std::string v = md_status_value(key);
  return v.empty() || v == "0";
}

// Waits, at most `limit` milliseconds, until done() holds; polls the driver's status.
template <typename Done>
void wait_for_driver(int limit, Done done) {
  constexpr int step = 10;
  for (int waited = 0; waited < limit && !done(); waited += step) usleep(step * 1000);
}

}  // namespace

void mdcmd_check(const char *option) {
  if (!get_var_int("SYS_ARRAY_SLOTS")) return;
  // Only a check that can run is waited for: on a started array, and for a resume, only
  // when one is paused.
  bool can_run = md_status_value("mdState") == "STARTED" &&
                 (strcmp(option, "resume") != 0 || !md_status_zero("mdResyncPos"));
  mdcmd("check %s", option);
  // Returns once the driver reports the check running, as the status after it should show.
  if (can_run) wait_for_driver(2000, [] { return !md_status_zero("mdResync"); });
}

void mdcmd_nocheck(const char *option) {
  if (!get_var_int("SYS_ARRAY_SLOTS")) return;
  bool running = !md_status_zero("mdResyncPos");
  mdcmd("nocheck %s", option);
  if (!running) return;  // nothing to wait for
  // A pause leaves the position where it was; anything else ends the check.
  bool pause = strcmp(option, "pause") == 0;
  wait_for_driver(1000, [pause] { return md_status_zero(pause ? "mdResync" : "mdResyncPos"); });
}

void set_md_tuning() {
  for (const char *key : {"md_num_stripes", "md_queue_limit", "md_sync_limit"})
    mdcmd("set %s %s", key, get_var("%s", key) ?: "");
  const char *method = get_var("md_write_method");
  if (!method || strcmp(method, "auto") == 0)
    mdcmd("set md_write_method");
  else
    mdcmd("set md_write_method %s", method);
}

int tune_queue_all() {
  const char *depth = get_var("queueDepth");
  const char *requests = get_var("nr_requests");
  const char *scheduler = get_var("md_scheduler");
  for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
    std::string status = var_text("rdevStatus.%i", slot);
    if (!get_var("rdevStatus.%i", slot) || status.find("_NP") != std::string::npos) continue;
    std::string name = var_text("rdevName.%i", slot);
    const char *dev = shell_quote(name.c_str());
    if (depth && strcmp(depth, "auto") != 0) shcmd("/usr/local/sbin/tune_queue '%s' %d", dev, 1);
    if (requests && strcasecmp(requests, "auto") != 0) {
      if (auto n = parse_number<int>(requests, 1, 1 << 20))
        shcmd("echo %d > /sys/block/'%s'/queue/nr_requests", *n, dev);
      else
        INFO("nr_requests: not a number: %s", requests);
    }
    if (scheduler && strcmp(scheduler, "auto") != 0)
      shcmd("echo '%s' > /sys/block/'%s'/queue/scheduler", shell_quote(scheduler), dev);
  }
  return 1;
}
