// Array maintenance commands. See maintenance.h.
#include "array/maintenance.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "array/hooks.h"
#include "array/md.h"
#include "array/status.h"
#include "devices/luks.h"
#include "devices/partition.h"
#include "pools/format.h"
#include "pools/pool_config.h"
#include "pools/pool_state.h"
#include "pools/volume.h"
#include "pools/zfs.h"
#include "state/config.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/io.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/text.h"
#include "util/worker.h"

namespace {

constexpr size_t chunk_bytes = 512 * 1024;
constexpr char super_dat[] = "/boot/config/super.dat";
constexpr char super_old[] = "/boot/config/super.old";

// One copy onto a parity slot: [0] the first (slot 0), [1] the second (slot 29). The
// percent lives in copy_percent (md.h), the running flag in copy_thread_running (var.h).
struct copy_record {
  int source = 0;
  int dest = 0;
  bool erased = false;
  std::atomic<bool> cancel{false};
};
copy_record copies[2];

// /dev/<name><partition 1 suffix> of the slot's device.
std::string partition_path(int slot) {
  std::string name = var_text("rdevName.%i", slot);
  return "/dev/" + name + partition_suffix(name.c_str());
}

bool read_all(int fd, char *buf, size_t len) {
  while (len) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the source ended before its size
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The node opened for direct I/O, or, where it refuses that, through its flushed cache.
unique_fd open_media(const char *path, int flags) {
  unique_fd fd(open(path, flags | O_DIRECT | O_CLOEXEC));
  if (!fd && errno == EINVAL) {
    fd = unique_fd(open(path, flags | O_CLOEXEC));
    if (fd) ioctl(fd.get(), BLKFLSBUF, 0);
  }
  return fd;
}

// A copy worker's job: which of the two copies it runs.
struct copy_job {
  int index;
};

void pswap_dsbl_copy(copy_job &job) {
  int i = job.index;
  copy_record &c = copies[i];
  std::string src_path, dst_path;
  uint64_t src_bytes, dst_bytes;
  {
    locked_scope guard(state_lock);
    put_var("diskFsStatus.%d=Reading", c.source);
    put_var("diskFsStatus.%d=Writing", c.dest);
    src_path = partition_path(c.source);
    dst_path = partition_path(c.dest);
    danger(dst_path.c_str() + 5);  // never the boot volume
    src_bytes = parse_number<uint64_t>(NEED_VAR("rdevSize.%i", c.source)).value_or(0) * 1024;
    dst_bytes = parse_number<uint64_t>(NEED_VAR("rdevSize.%i", c.dest)).value_or(0) * 1024;
  }
  INFO("copy: disk%d to disk%d running\n", c.source, c.dest);
  if (dst_bytes < src_bytes) {
    INFO("copy: error: disk%d size < disk%d size", c.dest, c.source);
  } else {
    // The driver writes the members beneath their partition nodes' page cache, and a probe
    // reading a node while it did so can leave a stale page there that no flush is sure to
    // drop: the copy reads and writes the media itself, and only a node that refuses direct
    // I/O is read through the cache (flushed first).
    unique_fd src = open_media(src_path.c_str(), O_RDONLY);
    unique_fd dst;
    if (!src)
      ERR("open: %s", src_path.c_str());
    else if (!(dst = open_media(dst_path.c_str(), O_WRONLY)))
      ERR("open: %s", dst_path.c_str());
    if (src && dst &&
        copy_bytes(src.get(), dst.get(), src_bytes, copy_total(src_bytes, dst_bytes, c.erased),
                   &copy_percent[i], &c.cancel, c.source, c.dest, src_path.c_str(),
                   dst_path.c_str()) == 0) {
      copy_percent[i] = 100;
      INFO("copy: disk%d to disk%d completed\n", c.source, c.dest);
    }
  }
  locked_scope guard(state_lock);
  put_var("diskFsStatus.%d=-", c.dest);
  put_var("diskFsStatus.%d=-", c.source);
  copy_thread_running[i] = false;
}

void pmkfs_unmountable_disks() {
  {
    locked_scope guard(state_lock);
    mdcmd_nocheck("pause");
  }
  for (int slot = 0;; slot++) {
    // A request that waited through the volume before is answered before the next one.
    let_waiters_in(state_lock);
    {
      locked_scope guard(state_lock);
      if (slot >= slot_count) break;
      if (!is_fs_slot(slot) ||
          !var_is(("diskFsStatus." + std::to_string(slot)).c_str(), "Formatting"))
        continue;
      // A failing volume shows its own status after the mount; the next one follows.
      if (zfs_volume_imported(slot)) {
        // create would refuse the name of an imported pool, after its devices were wiped
        INFO("format: %s: pool is imported: not formatted", NEED_VAR("diskIdent.%i", slot));
      } else if (int rc = mkfs_disk(slot); rc != 0) {
        INFO("format: %s: failed: %d", NEED_VAR("diskIdent.%i", slot), rc);
      }
      mount_disk(slot);
    }
  }
  let_waiters_in(state_lock);
  locked_scope guard(state_lock);
  put_var("luksKey");  // it keyed these volumes; the next format brings its own
  get_status(0);
  settle_fs_state("Started", "", nullptr);
  mdcmd_check("resume");
}

int check(const char *command, const char *option) {
  // A stop waiting for a busy disk lets requests in; a check begun then would run under
  // the unmounts and hold the driver's stop.
  if (var_is("fsState", "Stopping")) {
    INFO("%s: Stopping", command);
    return -1;
  }
  mdcmd_check(option);
  return 0;
}

int nocheck(const char *option) {
  mdcmd_nocheck(option);
  return 0;
}

void delete_pool_fields() {
  put_var("poolName");
  put_var("poolNameOrig");
  put_var("poolSection");
  put_var("poolSlots");
}

void rename_super_dat() {
  if (rename(super_dat, super_old) < 0 && errno != ENOENT) ERR("rename: %s", super_dat);
}

bool pool_file_exists(const char *name) {
  return access((pools_dir + "/" + name + ".cfg").c_str(), F_OK) == 0;
}

// A posted poolSlots: absent is 0 (unchanged), else a plain decimal 0 to 120. -1 for
// anything else.
int posted_pool_slots(const char *text) {
  if (!text) return 0;
  // at most three digits, as the page posts them
  if (strlen(text) > 3) return -1;
  return parse_number<int>(text, 0, 120).value_or(-1);
}

// The pool part of changeSlots. The names become file names under /boot/config/pools: both
// must be pool names, the old one an existing main pool, the new one nobody's yet. -1 for a
// refusal (logged, nothing changed) or a failed pool operation.
int change_pool_slots(const char *pool) {
  const char *orig = get_var("poolNameOrig");
  const char *posted = get_var("poolSlots");
  INFO("changeSlots: poolName %s poolNameOrig %s poolSlots %s", pool, orig ? orig : "",
       posted ? posted : "");
  if (!var_is("fsState", "Stopped")) {
    INFO("changeSlots: %s: array not stopped", pool);
    return -1;
  }
  int count = posted_pool_slots(posted);
  if (count < 0) {
    INFO("changeSlots: %s: invalid poolSlots: %s", pool, posted);
    return -1;
  }
  if (!valid_pool_name(pool)) {
    INFO("poolName %s something wrong", pool);
    return -1;
  }
  if (orig) {
    int slot;
    if (!valid_pool_name(orig) || subpool_kind(orig) || find_pool_slot(orig) < 0) {
      INFO("changeSlots: %s: no such pool", orig);
      return -1;
    }
    if (find_disk_idx(pool, &slot) || pool_file_exists(pool)) {
      INFO("changeSlots: %s: name in use", pool);
      return -1;
    }
    if (rename_pool(orig, pool) != 0) return -1;
    array_hooks.pool_name_to_browser(pool);
    return 0;
  }
  int slot;
  bool volume = find_disk_idx(pool, &slot);
  int base = find_pool_slot(pool);
  if (volume && base < 0) {
    // A member ("cache2") or an array disk: its slot has no pool file to change.
    INFO("poolName %s something wrong", pool);
    return -1;
  }
  if (posted && count == 0) return delete_pool(pool) == 0 ? 0 : -1;
  if (base >= 0) return put_pool_slots(base, count) == 0 ? 0 : -1;
  if (subpool_kind(pool) && !valid_subpool(pool)) {
    INFO("poolName %s something wrong", pool);
    return -1;
  }
  // zfs spares are refused at every mount: such a subpool is never configured.
  if (subpool_kind(pool) && strcmp(subpool_kind(pool), "spares") == 0) {
    INFO("%s: zfs spares not supported", pool);
    return -1;
  }
  if (pool_file_exists(pool)) {
    INFO("changeSlots: %s: name in use", pool);
    return -1;
  }
  return create_pool(pool, count) == 0 ? 0 : -1;
}

// Whether the volume at slot, or any of its `slots` member devices, is mounted.
bool volume_mounted(int slot, int slots) {
  std::string dir = disk_mountdir(slot);
  std::vector<std::string> devices;
  for (int i = slot; i < slot + slots; i++) {
    for (const char *key : {"diskName", "diskNameMapped"}) {
      std::string name = var_text("%s.%i", key, i);
      if (!name.empty()) devices.push_back("/dev/" + name);
    }
    std::string disk = var_text("rdevName.%i", i);
    if (!disk.empty()) devices.push_back("/dev/" + disk + partition_suffix(disk.c_str()));
  }
  std::ifstream mounts("/proc/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == dir) return true;
    for (const std::string &d : devices)
      if (device == d) return true;
  }
  return false;
}

// Whether a device of the volume holds a LUKS header that did not open at the start.
bool luks_not_open(int slot, int slots) {
  for (int i = slot; i < slot + slots; i++) {
    std::string mapped = var_text("diskNameMapped.%i", i);
    if (get_var_int("diskLuksState.%i", i) == 0 || mapped.compare(0, 7, "mapper/") == 0) continue;
    // Only a header that is really there holds data a key would show: a format that failed
    // before writing one leaves its state behind, not a volume.
    std::string name = var_text("diskName.%i", i);
    if (!name.empty() && device_luks_state(name.c_str()) != 0) return true;
  }
  return false;
}

// The slots of the volume at slot: a pool with its subpools, or the one array slot.
int volume_slots(int slot) {
  if (!is_pool_slot(slot)) return 1;
  int slots = total_pool_slots(slot, NEED_VAR("diskIdent.%i", slot));
  return slots > 0 ? slots : 1;
}

}  // namespace

uint64_t copy_total(uint64_t source_bytes, uint64_t dest_bytes, bool erased) {
  return erased ? source_bytes : dest_bytes;
}

int copy_percent_step(uint64_t total, uint64_t sum, int percent) {
  if (percent <= 98 && total / 100 * static_cast<uint64_t>(percent + 1) < sum) return percent + 1;
  return percent;
}

int copy_bytes(int src, int dst, uint64_t source_bytes, uint64_t total_bytes,
               std::atomic<int> *percent, const std::atomic<bool> *cancel, int source_slot,
               int dest_slot, const char *src_path, const char *dst_path) {
  // Direct I/O wants a buffer aligned to the page.
  std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(aligned_alloc(4096, chunk_bytes)),
                                             &free);
  if (!buf) {
    ERR("could not allocate buffer");
    return -1;
  }
  uint64_t sum = 0;
  while (sum < total_bytes) {
    if (*cancel) {
      INFO("copy: disk%d to disk%d cancelled\n", source_slot, dest_slot);
      return 1;
    }
    size_t len;
    if (sum < source_bytes) {
      len = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, source_bytes - sum));
      if (!read_all(src, buf.get(), len)) {
        ERR("read: %s", src_path);
        return -1;
      }
    } else {
      if (sum == source_bytes) memset(buf.get(), 0, chunk_bytes);
      len = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, total_bytes - sum));
    }
    if (write_all(dst, buf.get(), len) != static_cast<ssize_t>(len)) {
      ERR("write: %s", dst_path);
      return -1;
    }
    sum += len;
    *percent = copy_percent_step(total_bytes, sum, *percent);
  }
  // The new parity must be on the disk before the array may trust it.
  if (fsync(dst) < 0) {
    ERR("write: %s", dst_path);
    return -1;
  }
  return 0;
}

int cmdInit(const char *) {
  if (!var_is("fsState", "Stopped")) {
    INFO("cmdInit: not stopped");
    return 0;
  }
  rename_super_dat();
  if (var_is("preserveArray", "yes")) {
    for (int slot = 0; slot < MAX_ARRAYSZ; slot++) {
      std::string id = var_text("rdevId.%i", slot);
      put_var("diskIdSlot.%i=%s", slot, id.empty() ? "-" : id.c_str());
      if (is_data_slot(slot)) put_var("diskFsType.%i=%s", slot, "auto");
    }
    put_disk_settings();
  } else {
    put_var("SYS_ARRAY_SLOTS=%d", 0);
    put_config(ident_cfg, ident_defaults);
    put_disk_settings_init();
  }
  bool preserve = var_is("preserveCache", "yes");
  for (int slot = pool_first; slot < pool_first + pool_count;) {
    std::string name = NEED_VAR("diskIdent.%i", slot);
    int slots = total_pool_slots(slot, name.c_str());
    if (slots < 1) slots = 1;  // a pool without members must not hold the walk
    delete_pool(name.c_str());
    if (preserve) {
      // The pool again, from the devices now in its slots, to be made anew.
      put_var("diskUUID.%i=", slot);
      put_var("diskFsType.%i=auto", slot);
      put_var("diskFsProfile.%i=", slot);
      put_var("diskFsWidth.%i=", slot);
      put_var("diskFsGroups.%i=", slot);
      put_var("diskSlots.%i=%d", slot, slots);
      for (int i = slot; i < slot + slots; i++) {
        std::string id = var_text("rdevId.%i", i);
        put_var("diskId.%i=", i);
        put_var("diskSize.%i=0", i);
        put_var("diskIdSlot.%i=%s", i, id.empty() ? "-" : id.c_str());
      }
      put_pool_settings(slot);
    }
    slot += slots;
  }
  unload_md_driver();
  put_var("preserveArray");
  put_var("preserveCache");
  return 0;
}

std::string copy_refusal(const char *md_state, bool copying, const char *busy) {
  if (strcmp(md_state, "SWAP_DSBL") != 0) return std::string("wrong md_state (") + md_state + ")";
  if (copying) return "already copying";
  // Between a start's event hooks mdState may still read SWAP_DSBL.
  if (busy) return busy;
  return "";
}

std::string format_refusal(const char *fs_state, const char *posted_mask, const char *mask) {
  if (strcmp(fs_state, "Started") != 0) return "not started";
  // A post without the mask is refused like a wrong one, never the end of the daemon.
  std::string posted = posted_mask ? posted_mask : "";
  if (posted != mask) return "invalid mask1: " + posted + " mask2: " + mask;
  return "";
}

format_choice decide_format(bool fs_slot, const char *fs_status, bool luks_reformat, bool locked) {
  if (!fs_slot || strncmp(fs_status, "Unmountable", 11) != 0) return format_choice::leave;
  if (!offered_for_format(fs_status)) return format_choice::keep_held;
  // An encrypted volume that did not open holds data the key would show.
  if (locked && !luks_reformat) return format_choice::keep_locked;
  return format_choice::format;
}

wipe_decision decide_wipefs(const wipe_facts &f, const char *value) {
  wipe_decision d;
  // A copy writes its destination, a format its volumes, a start or a stop owns the
  // driver between event hooks: a wipe now would erase under them.
  if (f.busy)
    d.refusal = f.busy;
  else if (f.started && f.normal_mode)
    d.refusal = "failed: array started in normal mode";
  else if (!f.known)
    d.refusal = std::string("unknown identifier: ") + value;
  else if ((f.array_slot || f.pool) && f.mounted)
    d.refusal = std::string(value) + ": mounted";
  else if (f.array_slot && f.started)
    // A parity disk holds no signatures, an empty slot nothing at all.
    d.target = f.parity || f.no_disk ? wipe_target::none : wipe_target::started_disk;
  else if (f.array_slot && f.new_disk)
    d.target = wipe_target::new_disk;
  else if (!f.array_slot && f.pool)
    d.target = wipe_target::pool;
  else
    d.refusal = std::string("invalid target: ") + value;
  return d;
}

int cmdCopy(const char *) {
  std::string refusal = copy_refusal(NEED_VAR("mdState"), copy_running(), array_busy());
  if (!refusal.empty()) {
    INFO("cmdCopy: %s", refusal.c_str());
    return -1;
  }
  put_var("fsCopyPrcnt=0");
  uint64_t begun = workers_begun();
  uint64_t started = 0;
  const struct {
    const char *key;
    int dest;
  } swaps[] = {{"mdSwapP", 0}, {"mdSwapQ", MAX_ARRAYSZ - 1}};
  for (int i = 0; i < 2; i++) {
    int source = get_var_int("%s", swaps[i].key);
    if (!source) continue;
    int dest = swaps[i].dest;
    // Only a disk that carries the erased signature is known to read as zeros; whatever
    // the layout check says after the table is written says nothing about the rest.
    bool was_erased =
        var_is(("rdevFormatString." + std::to_string(dest)).c_str(), "factory-erased");
    int r = mkmbr_disk(dest);
    if (r != 0) {
      copy_percent[i] = 0;  // an earlier copy's 100 must not let the start pass
      INFO("cmdCopy: %s: no partition layout (%d): not copying", NEED_VAR("diskIdent.%i", dest), r);
      continue;
    }
    copy_record &c = copies[i];
    c.source = source;
    c.dest = dest;
    c.erased = was_erased;
    c.cancel = false;
    copy_percent[i] = 1;
    copy_thread_running[i] = true;
    auto job = std::make_unique<copy_job>(copy_job{i});
    if (start_worker(pswap_dsbl_copy, job))
      started++;
    else
      copy_thread_running[i] = false;
  }
  // The copies wait for the lock this request holds: answer once they exist, never later
  // than a hand-over ever took.
  if (started) wait_for_worker(begun, std::chrono::seconds(2), started);
  return 0;
}

int cmdNoCopy(const char *) {
  unlocked_scope unlocked(state_lock);
  copies[0].cancel = copies[1].cancel = true;
  while (copy_running()) sleep(2);
  return 0;
}

int cmdFormat(const char *) {
  get_status(0);
  const char *posted_mask = get_var("unmountable_mask");
  DBG("mask1: %s mask2: %s", posted_mask ? posted_mask : "", NEED_VAR("fsUnmountableMask"));
  std::string refusal =
      format_refusal(NEED_VAR("fsState"), posted_mask, NEED_VAR("fsUnmountableMask"));
  if (!refusal.empty()) {
    INFO("cmdFormat: %s", refusal.c_str());
    return -1;
  }
  set_fs_state("Formatting", "");
  for (int slot = 0; slot < slot_count; slot++) {
    bool fs_slot = is_fs_slot(slot);
    const char *status = fs_slot ? NEED_VAR("diskFsStatus.%i", slot) : "";
    // Probing the devices for a header is asked only where it can matter.
    bool candidate = decide_format(fs_slot, status, true, false) == format_choice::format;
    bool locked =
        candidate && !array_start.luks_reformat && luks_not_open(slot, volume_slots(slot));
    switch (decide_format(fs_slot, status, array_start.luks_reformat, locked)) {
      case format_choice::leave: break;
      case format_choice::keep_locked:
        INFO("cmdFormat: %s: encrypted volume not open: not formatted",
             NEED_VAR("diskIdent.%i", slot));
        break;
      case format_choice::keep_held:
        INFO("cmdFormat: %s: not formatted: %s", NEED_VAR("diskIdent.%i", slot), status);
        break;
      case format_choice::format: put_var("diskFsStatus.%i=%s", slot, "Formatting"); break;
    }
  }
  update_ini("disks", iwrite_disks);
  if (!start_worker(pmkfs_unmountable_disks)) {
    // Nothing will format them: show them as they were.
    get_status(0);
    set_fs_state("Started", "");
    return -1;
  }
  return 1;
}

int cmdCheck(const char *) {
  const char *option = get_var("optionCorrect");
  bool correct = option && strcasecmp(option, "correct") == 0;
  put_var("optionCorrect");
  return check("cmdCheck", correct ? "correct" : "nocorrect");
}

int cmdCheckCorrect(const char *) { return check("cmdCheckCorrect", "correct"); }
int cmdCheckNoCorrect(const char *) { return check("cmdCheckNoCorrect", "nocorrect"); }
int cmdCheckResume(const char *) { return check("cmdCheckResume", "resume"); }
int cmdCheckPause(const char *) { return nocheck("pause"); }
int cmdCheckCancel(const char *) { return nocheck("cancel"); }

int cmdNoCheck(const char *value) {
  // The value reaches the driver's command line: only its own option words pass.
  if (*value && strcmp(value, "pause") != 0 && strcmp(value, "cancel") != 0) {
    INFO("cmdNoCheck: invalid option: %s", value);
    return -1;
  }
  return nocheck(value);
}

int cmdWipefs(const char *value) {
  wipe_facts f;
  f.busy = array_busy();
  f.started = array_started();
  f.normal_mode = array_start.mode == "Normal";
  int slot = -1;
  f.known = find_disk_idx(value, &slot);
  if (f.known) {
    f.array_slot = is_array_slot(slot);
    f.pool = is_pool_slot(slot) && find_pool_slot(value) == slot;
    f.mounted = (f.array_slot || f.pool) && volume_mounted(slot, volume_slots(slot));
    if (f.array_slot) {
      std::string status = var_text("rdevStatus.%i", slot);
      f.parity = var_is(("diskType." + std::to_string(slot)).c_str(), "Parity");
      f.no_disk = status == "DISK_NP";
      f.new_disk = status.find("_NEW") != std::string::npos;
    }
  }
  wipe_decision d = decide_wipefs(f, value);
  if (!d.refusal.empty()) {
    INFO("cmdWipefs: %s", d.refusal.c_str());
    return -1;
  }
  switch (d.target) {
    case wipe_target::none: break;
    case wipe_target::started_disk: {
      std::string name = danger(var_text("diskName.%i", slot).c_str());
      disk_luksClose(slot);
      shcmd("/usr/sbin/cryptsetup luksErase /dev/'%s'", shell_quote(name.c_str()));
      put_var("diskLuksState.%i=0", slot);
      shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(name.c_str()));
      break;
    }
    case wipe_target::new_disk: {
      std::string disk = var_text("rdevName.%i", slot);
      std::string part = disk + partition_suffix(disk.c_str());
      danger(disk.c_str());
      danger(part.c_str());
      shcmd("/usr/sbin/cryptsetup luksErase /dev/'%s'", shell_quote(part.c_str()));
      put_var("diskLuksState.%i=0", slot);
      shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(part.c_str()));
      shcmd("/sbin/wipefs -af --lock /dev/'%s'", shell_quote(disk.c_str()));
      unload_md_driver();
      break;
    }
    case wipe_target::pool:
      wipe_pool(slot, f.started);
      if (!f.started) unload_md_driver();
      break;
  }
  return 0;
}

int changeSlots(const char *) {
  // It ends by unloading the driver, which a start or a copy in progress is using.
  if (const char *busy = array_busy()) {
    INFO("changeSlots: %s", busy);
    return -1;
  }
  int rc = 0;
  if (const char *pool = get_var("poolName")) {
    rc = change_pool_slots(pool);
  } else {
    if (get_var_int("SYS_ARRAY_SLOTS") == 0) {
      put_disk_settings_init();
      rename_super_dat();
    }
    put_config(ident_cfg, ident_defaults);
  }
  delete_pool_fields();
  unload_md_driver();
  // The dispatcher refreshes (and so loads the driver again) only after a success.
  if (rc != 0) get_status(0);
  return rc;
}

int changeDisk(const char *) {
  put_disk_settings();
  for (int slot = pool_first; slot < pool_first + pool_count;) {
    int slots = get_var_int("diskSlots.%i", slot);
    if (var_is(("diskFsType." + std::to_string(slot)).c_str(), "auto")) {
      // Nothing made yet: the shape follows the slots when it is.
      put_var("diskUUID.%i=", slot);
      put_var("diskFsProfile.%i=", slot);
      put_var("diskFsWidth.%i=", slot);
      put_var("diskFsGroups.%i=", slot);
    }
    put_pool_settings(slot);
    slot += slots > 0 ? slots : 1;
  }
  tune_queue_all();
  set_md_tuning();
  return 0;
}
