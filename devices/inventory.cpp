// Device inventory and identification. See inventory.h.
//
// The parsing of sysfs link targets and by-id names is kept apart from the reading, so
// the rules that decide what a device is called can be checked on their own.
#include "devices/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devices/luks.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

constexpr size_t link_max = 260;  // link targets read, terminator included
constexpr size_t id_max = 79;

constexpr struct {
  const char *prefix;
  const char *transport;
} id_prefixes[] = {
    {"ata-", "ata"},   {"scsi-SATA_", "scsi-SATA"}, {"scsi-1ATA_", "scsi-1ATA"}, {"scsi-", "scsi"},
    {"usb-", "usb"},   {"nvme-", "nvme"},           {"virtio-", "virtio"},
};

// The path component that starts at `marker` (e.g. "/host"), without its slash, or empty.
std::string component_at(std::string_view target, std::string_view marker) {
  size_t at = target.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = target.substr(at + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

bool ends_in_digit(std::string_view s) {
  return !s.empty() && isdigit(static_cast<unsigned char>(s.back()));
}

std::string squeeze_underscores(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != '_' || out.empty() || out.back() != '_') out += c;
  return out;
}

// The first value of each of the two udev properties of the device.
void udev_model_serial(const char *name, std::string *model, std::string *serial) {
  unique_stream s(stream_open("exec /sbin/udevadm info -q property -n /dev/%s 2>&1", name));
  udev_properties props;
  while (s && stream_getline(s.get()) >= 0) read_udev_property(&props, s->line);
  *model = props.model;
  *serial = props.serial;
}

// A number from a sysfs attribute file; false when it cannot be read.
bool read_attribute(const char *fmt, const char *name, unsigned long long *value) {
  char path[512];
  snprintf(path, sizeof path, fmt, name);
  unique_file f(fopen(path, "re"));
  return f && fscanf(f.get(), "%llu", value) == 1;
}

// The record that a device found by the running scan continues, among those the scan has
// not matched yet: the one with its whole id, or one with its serial (the text after the
// last "_"), which is how a disk whose model text changed is recognised.
device *scan_match(const std::string &id, bool whole_id) {
  std::string_view suffix = serial_suffix(id);
  for (device &d : devices) {
    if (d.presence != device_unseen) continue;
    if (whole_id ? d.id == id : serial_suffix(d.id) == suffix) return &d;
  }
  return nullptr;
}

}  // namespace

void read_udev_property(udev_properties *p, const char *line) {
  if (const char *v = text_after(line, "ID_MODEL="); v && !p->have_model) {
    p->model = v;
    p->have_model = true;
  } else if (const char *w = text_after(line, "ID_SCSI_SERIAL="); w && !p->have_serial) {
    p->serial = w;
    p->have_serial = true;
  }
}

bool classify_block_link(std::string_view target, std::string *name, std::string *host,
                         bool *virtio) {
  *virtio = false;
  size_t block = target.find("/block/");
  bool sd_hd = target.find("/block/sd") != std::string_view::npos ||
               target.find("/block/hd") != std::string_view::npos;
  if (sd_hd) {
    if (ends_in_digit(target)) return false;  // a partition
    *name = std::string(target.substr(block + 7));
    *host = component_at(target, "/host");
    if (host->empty()) *host = component_at(target, "/ide");
    return !name->empty();
  }
  if (size_t nv = target.find("/nvme/nvme"); nv != std::string_view::npos) {
    std::string_view rest = target.substr(nv + 6);  // "nvme0/nvme0n1"
    if (rest.find('p') != std::string_view::npos) return false;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    *host = std::string(rest.substr(0, slash));
    std::string_view next = rest.substr(slash + 1);
    *name = std::string(next.substr(0, next.find('/')));
    return !name->empty();
  }
  if (target.find("/block/vd") != std::string_view::npos) {
    if (ends_in_digit(target)) return false;
    *name = std::string(target.substr(block + 7));
    *host = component_at(target, "/virtio");
    *virtio = true;
    return !name->empty();
  }
  return false;
}

bool parse_by_id_name(std::string_view entry, std::string *transport, std::string *id) {
  for (const auto &p : id_prefixes) {
    if (entry.substr(0, strlen(p.prefix)) != p.prefix) continue;
    *transport = p.transport;
    std::string_view rest = entry.substr(strlen(p.prefix)).substr(0, id_max);
    *id = strcmp(p.transport, "nvme") == 0 ? squeeze_underscores(rest) : std::string(rest);
    return true;
  }
  return false;
}

std::string compose_udev_id(const std::string &model, const std::string &serial,
                            const std::string &old_id) {
  std::string id;
  for (const std::string *part : {&model, &serial}) {
    std::string cleaned;
    append_ident(cleaned, part->c_str(), part->size());
    // a part with no room left goes with its "_", so the id never passes 79 characters
    if (cleaned.empty() || id.size() >= id_max - 1) continue;
    id += cleaned.substr(0, id_max - 1 - id.size());
    id += '_';
  }
  if (id.size() < id_max) id += old_id.substr(0, id_max - id.size());
  return id;
}

std::string_view serial_suffix(std::string_view id) {
  size_t u = id.rfind('_');
  return u == std::string_view::npos ? id : id.substr(u + 1);
}

int get_device_id(const char *name, std::string *transport, std::string *id) {
  struct dirent **entries = nullptr;
  int n = scandir("/dev/disk/by-id", &entries, not_hidden, versionsort);
  if (n < 0) return -1;
  int found = 0;
  for (int i = 0; i < n; i++) {
    const char *entry = entries[i]->d_name;
    char target[link_max];
    if (!found && !strstr(entry, "-part") &&
        readlink_at("/dev/disk/by-id", entry, target, sizeof target) >= 0) {
      const char *base = strrchr(target, '/');
      base = base ? base + 1 : target;
      if (strcmp(base, name) == 0 && parse_by_id_name(entry, transport, id)) {
        if (*transport == "scsi" && id->find('_') == std::string::npos) {
          std::string model, serial;
          udev_model_serial(name, &model, &serial);
          *id = compose_udev_id(model, serial, *id);
        }
        found = 1;
      }
    }
    free(entries[i]);
  }
  free(entries);
  return found;
}

int get_device_size(const char *name, uint64_t *sector_size, uint64_t *sectors) {
  std::string path = std::string("/dev/") + name;
  unique_fd held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int fd = held.get();
  if (fd < 0) {
    if (errno != ENOMEDIUM) ERR("open: %s", path.c_str());
    return -1;
  }
  uint64_t bytes = 0;
  int ssz = 0;
  int rc = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
    ERR("ioctl BLKGETSIZE64: %s", path.c_str());
    rc = -1;
  } else if (ioctl(fd, BLKSSZGET, &ssz) < 0 || ssz <= 0) {
    ERR("ioctl BLKSSZGET: %s", path.c_str());
    rc = -1;
  } else {
    *sector_size = static_cast<uint64_t>(ssz);
    *sectors = bytes / static_cast<uint64_t>(ssz);
  }
  return rc;
}

device *device_by_name(const char *name) {
  for (device &d : devices)
    if (d.presence != device_free && d.name == name) return &d;
  return nullptr;
}

device *device_by_id(const char *id) {
  // Two enclosures may report one serial: the whole id decides before the serial does.
  for (device &d : devices)
    if (d.presence != device_free && d.id == id) return &d;
  std::string_view suffix = serial_suffix(id);
  for (device &d : devices)
    if (d.presence != device_free && serial_suffix(d.id) == suffix) return &d;
  return nullptr;
}

device *device_in_slot(int slot) {
  for (device &d : devices)
    if (d.claims && d.slot == slot) return &d;
  return nullptr;
}

void unassign_slots(int first, int count) {
  for (device &d : devices)
    if (d.claims && d.slot >= first && d.slot < first + count) d.claims = 0;
}

void name_unassigned_devices() {
  int n = 0;
  for (device &d : devices)
    if (d.presence != device_free && !d.claims) d.ident = "dev" + std::to_string(++n);
}

int find_disk(int first, int count, const char *key, const char *value) {
  for (int i = 0; i < count; i++)
    if (strcmp(NEED_VAR("%s.%i", key, first + i), value) == 0) return i;
  return -1;
}

device *device_by_partition(const char *name) {
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  if (strncmp(name, "mapper/", 7) == 0) name += 7;
  if (strncmp(name, "md", 2) != 0) {
    for (device &d : devices)
      if (d.presence != device_free && d.name + partition_suffix(d.name.c_str()) == name) return &d;
    return nullptr;
  }
  int i = find_disk(0, MAX_ARRAYSZ, "diskName", name);
  if (i < 0) return nullptr;
  return device_by_name(NEED_VAR("rdevName.%i", i));
}

namespace {

// The block device behind one entry of /sys/dev/block, as the inventory takes it, or nothing
// for a device it leaves out (a partition, a mounted virtio disk, one it cannot read: said
// in the log).
std::optional<device> read_block_device(const char *entry) {
  char target[link_max];
  if (readlink_at("/sys/dev/block", entry, target, sizeof target) < 0) return std::nullopt;
  std::string name, host;
  bool virtio;
  if (!classify_block_link(target, &name, &host, &virtio)) return std::nullopt;
  const char *n = name.c_str();
  if (virtio && shcmd_test("grep -q '/dev/%s ' /proc/mounts", shell_quote(n)) == 0) {
    DBG("ignoring mounted /dev/%s", n);
    return std::nullopt;
  }
  std::string transport, id;
  if (get_device_id(n, &transport, &id) != 1) {
    INFO("device /dev/%s problem getting id\n", n);
    return std::nullopt;
  }
  uint64_t sector_size = 0, sectors = 0;
  if (get_device_size(n, &sector_size, &sectors) < 0) return std::nullopt;
  if (sectors == 0) {
    INFO("device /dev/%s has size zero\n", n);
    return std::nullopt;
  }
  if (sector_size != 512 && sector_size != 4096) {
    INFO("device /dev/%s unsupported sector size: %lu\n", n, static_cast<unsigned long>(sector_size));
    return std::nullopt;
  }
  unsigned long long rotational, discard, removable;
  if (!read_attribute("/sys/block/%s/queue/rotational", n, &rotational)) {
    INFO("device /dev/%s problem reading rotational\n", n);
    return std::nullopt;
  }
  if (!read_attribute("/sys/block/%s/queue/discard_max_hw_bytes", n, &discard)) {
    INFO("device /dev/%s problem reading discard\n", n);
    return std::nullopt;
  }
  if (!read_attribute("/sys/block/%s/removable", n, &removable)) {
    INFO("device /dev/%s problem reading removable\n", n);
    return std::nullopt;
  }
  device d;
  d.name = name;
  d.host = host;
  d.transport = transport;
  d.id = id;
  d.rotational = static_cast<int32_t>(rotational);
  d.discard = discard ? 1 : 0;
  d.removable = static_cast<int32_t>(removable);
  d.sector_size = sector_size;
  d.sectors = sectors;
  d.presence = device_present;
  return d;
}

// Every block device the kernel lists now; nothing when /sys/dev/block cannot be read.
std::optional<std::vector<device>> scan_block_devices() {
  unique_dir dir(opendir("/sys/dev/block"));
  if (!dir) return std::nullopt;
  std::vector<device> found;
  while (struct dirent *e = readdir(dir.get()))
    if (not_hidden(e))
      if (auto d = read_block_device(e->d_name)) found.push_back(std::move(*d));
  return found;
}

// Marks the known devices found again present; returns which of `found` were known, and
// sets *changed when a known disk came back under a new kernel name.
std::vector<bool> match_known(const std::vector<device> &found, int *changed) {
  // Whole ids first, serials after: a disk never takes the record of another disk that
  // reports the same serial, whichever of the two the directory lists first.
  std::vector<bool> matched(found.size(), false);
  for (bool whole_id : {true, false}) {
    for (size_t i = 0; i < found.size(); i++) {
      if (matched[i]) continue;
      device *known = scan_match(found[i].id, whole_id);
      if (!known) continue;
      matched[i] = true;
      known->presence = device_present;
      // The same disk under a new kernel name (re-plugged between two scans): every
      // command built from the old name would reach whatever disk has it now.
      if (known->name != found[i].name) {
        INFO("renamed: %s (%s) now (%s)", found[i].id.c_str(), known->name.c_str(),
             found[i].name.c_str());
        known->name = found[i].name;
        known->host = found[i].host;
        *changed = 1;
      }
    }
  }
  return matched;
}

// A device not found again is gone: its record is kept, free, for when it returns.
void forget_device(device &d) {
  INFO("offline: %s (%s) %lu %llu", d.id.c_str(), d.name.c_str(),
       static_cast<unsigned long>(d.sector_size), static_cast<unsigned long long>(d.sectors));
  // A mapping over a vanished device only holds stale state; a returning disk reopens it.
  if (d.slot >= 0 && d.slot < slot_count) disk_luksClose(d.slot);
  d.presence = device_free;
  d.reads = d.writes = d.reads_base = d.writes_base = d.io_total = d.last_io = 0;
  d.no_spin_control = d.spun_up = d.smart_enabled = d.temp_known = d.temp = d.unresponsive = 0;
}

}  // namespace

int device_inventory(int keep_claims) {
  for (device &d : devices) {
    if (d.presence != device_free) d.presence = device_unseen;
    if (!keep_claims) d.claims = 0;
  }
  shcmd_test("udevadm settle");

  std::optional<std::vector<device>> found = scan_block_devices();
  if (!found) return -1;
  int changed = 0;
  std::vector<bool> matched = match_known(*found, &changed);
  for (size_t i = 0; i < found->size(); i++) {
    if (matched[i]) continue;
    device &d = (*found)[i];
    INFO("online: %s (%s) %lu %llu", d.id.c_str(), d.name.c_str(),
         static_cast<unsigned long>(d.sector_size), static_cast<unsigned long long>(d.sectors));
    devices.push_back(std::move(d));
    changed = 1;
  }
  for (device &d : devices) {
    if (d.presence != device_unseen) continue;
    forget_device(d);
    changed = 1;
  }
  return changed;
}

int cmdHotplug(const char *) {
  // While stopped, the status refresh rescans by itself.
  if (var_is("mdState", "STARTED")) {
    device_inventory(1);
    name_unassigned_devices();
  }
  return 0;
}

int iwrite_devs(FILE *f) {
  for (const device &d : devices) {
    if (d.presence != device_present || d.claims != 0) continue;
    write_section(f, d.ident.c_str());
    write_value(f, "name", d.ident.c_str());
    write_value(f, "id", d.id.c_str());
    write_value(f, "device", d.name.c_str());
    write_value(f, "transport", d.transport.c_str());
    fprintf(f, "sectors=\"%llu\"\n", static_cast<unsigned long long>(d.sectors));
    fprintf(f, "sector_size=\"%lu\"\n", static_cast<unsigned long>(d.sector_size));
    fprintf(f, "rotational=\"%d\"\n", d.rotational);
    fprintf(f, "discard=\"%d\"\n", d.discard);
    fprintf(f, "removable=\"%d\"\n", d.removable);
    fprintf(f, "spundown=\"%d\"\n", d.spun_up ? 0 : 1);
    if (d.temp_known)
      fprintf(f, "temp=\"%d\"\n", d.temp);
    else
      fprintf(f, "temp=\"*\"\n");
    fprintf(f, "numReads=\"%llu\"\n", static_cast<unsigned long long>(d.reads - d.reads_base));
    fprintf(f, "numWrites=\"%llu\"\n", static_cast<unsigned long long>(d.writes - d.writes_base));
  }
  return 0;
}
