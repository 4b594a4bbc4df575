// Partition layouts. See partition.h.
//
// A layout is recognised by comparing the device's first sector with the exact MBR this
// daemon would write for it, so a table written by anything else is "unknown" and is never
// taken for one of ours; a layout that cannot be read is "error", never a reason to write.
#include "devices/partition.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/device.h"
#include "devices/inventory.h"
#include "devices/luks.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"
#include "util/shell.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

// Indexed by layout code; entry 0 is empty so that the index equals the code, and layout_text
// returns nullptr for it.
constexpr const char *layout_texts[] = {nullptr,
                                        "MBR: unaligned",
                                        "MBR: 4KiB-aligned",
                                        "GPT: 4KiB-aligned",
                                        "MBR: 1MiB-aligned",
                                        "GPT: 1MiB-aligned"};
// Partition 1's start in 512-byte sectors, also indexed by code; each GPT code shares its start
// with an MBR code (3 with 2, 5 with 4).
constexpr uint64_t layout_starts[] = {0, 63, 64, 64, 2048, 2048};
// Parallel to mbr_codes: mbr_starts[i] is where MBR layout mbr_codes[i] begins, so a template
// built with the i-th start identifies code mbr_codes[i].
constexpr uint32_t mbr_starts[] = {63, 64, 2048};
constexpr int mbr_codes[] = {1, 2, 4};

bool is_gpt(int code) { return code == 3 || code == 5; }

void put_le32(unsigned char *p, uint32_t v) {
  // Stores the value little-endian, as MBR fields are kept: 2048 becomes the bytes 00 08 00 00.
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Compares the half-open byte range [from, to) of the two buffers.
bool same(const unsigned char *a, const unsigned char *b, size_t from, size_t to) {
  return memcmp(a + from, b + from, to - from) == 0;
}

// The protective-MBR template, with the disk's FE in byte 451 accepted for FF.
void protective_template(unsigned char *t, unsigned type, const unsigned char *sector,
                         uint64_t sectors) {
  mbr_template(t, type, 1, sectors);
  // Byte 451 is e[5] of the first entry, which mbr_template sets to FF for a start of 1.
  if (sector[451] == 0xFE) t[451] = 0xFE;
}

// The first logical sector of the device, in a buffer of mbr_buffer_size bytes.
bool read_first_sector(const char *name, unsigned char *buf, uint64_t sector_size) {
  std::string path = std::string("/dev/") + name;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    ERR_AS("ckmbr", "open: %s", path.c_str());
    return false;
  }
  // Reads at most one buffer's worth. A 512-byte device fills only the first 512 bytes and leaves
  // the rest as the caller set it. A short read counts as failure.
  size_t want = sector_size > mbr_buffer_size ? mbr_buffer_size : static_cast<size_t>(sector_size);
  ssize_t n = pread(fd.get(), buf, want, 0);
  fd.reset();
  if (n != static_cast<ssize_t>(want)) {
    ERR_AS("ckmbr", "read: %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

const char *layout_text(int code) { return code >= 1 && code <= 5 ? layout_texts[code] : nullptr; }

uint64_t layout_start(int code) { return code >= 1 && code <= 5 ? layout_starts[code] : 0; }

// Sizes are rounded down to whole 4 KiB. MBR example: 1,000,000 sectors with start 2048 gives
// 997,952 / 2 = 498,976 KiB.
uint64_t layout_size_kib(int code, uint64_t sectors, uint64_t sector_size) {
  uint64_t start = layout_start(code);
  if (!start || sectors <= start) return 0;
  if (!is_gpt(code)) return (sectors - start) / 2 / 4 * 4;
  // With 4096-byte sectors the start is converted from 512-byte units (2048 / 8 = 256) and 5 more
  // sectors are left off. So 1,000,000 sectors give (1,000,000 - 261) * 4 = 3,998,956 KiB.
  if (sector_size == 4096) {
    uint64_t used = start / 8 + 5;
    return sectors > used ? (sectors - used) * 4 : 0;
  }
  // With 512-byte sectors, a GPT layout keeps 33 sectors at the end out of partition 1, besides
  // the start.
  return sectors > start + 33 ? (sectors - start - 33) / 2 / 4 * 4 : 0;
}

int default_layout(uint64_t sector_size, uint64_t sectors, int rotational) {
  // The MBR length field is 32 bits, so MBR is chosen only for 512-byte sectors whose count fits
  // in it. Rotational disks get 4 KiB alignment and others 1 MiB; for example, a rotational
  // 4096-byte-sector disk gets 3.
  if (sector_size == 512 && sectors <= 4294967295ull) return rotational ? 2 : 4;
  return rotational ? 3 : 5;
}

void mbr_template(unsigned char *buf, unsigned type, uint32_t start, uint64_t sectors) {
  memset(buf, 0, mbr_buffer_size);
  // Only the first of the four table entries, at byte 446, is filled. All other bytes stay zero
  // apart from the 55 AA signature at 510.
  unsigned char *e = buf + 446;
  e[0] = 0;
  // A start of 1 is the protective template: its CHS fields get fixed values, while any other
  // start leaves them zero.
  if (start == 1) {
    e[1] = 0, e[2] = 2, e[3] = 0;
    e[5] = e[6] = e[7] = 0xFF;
  }
  e[4] = static_cast<unsigned char>(type);
  put_le32(e + 8, start);
  // A length beyond 32 bits saturates at FFFFFFFF instead of wrapping, so a disk of more than 2^32
  // sectors still has a template to match.
  uint64_t length = sectors > start ? sectors - start : 0;
  put_le32(e + 12, length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(length));
  buf[510] = 0x55;
  buf[511] = 0xAA;
}

first_sector_kind classify_first_sector(const unsigned char *sector, uint64_t sectors, int *code) {
  unsigned char t[mbr_buffer_size];
  // Only bytes 446 to 511 are compared, so boot code in the first 446 bytes does not affect
  // recognition. A sector matches only if its length equals what this device's sector count
  // yields.
  for (int i = 0; i < 3; i++) {
    mbr_template(t, 0x83, mbr_starts[i], sectors);
    if (same(t, sector, 446, 512)) {
      *code = mbr_codes[i];
      return sector_mbr;
    }
  }
  // A factory-erased disk must match the type-0 template across all 512 bytes, so any boot code or
  // extra entry makes it unknown instead.
  for (uint32_t start : mbr_starts) {
    mbr_template(t, 0, start, sectors);
    if (same(t, sector, 0, 512)) return sector_factory_erased;
  }
  // A protective MBR counts only if its single entry starts at sector 1 and covers the disk, with
  // the length clamped as in mbr_template.
  protective_template(t, 0xEE, sector, sectors);
  if (same(t, sector, 446, 512)) return sector_protective_gpt;
  protective_template(t, 0, sector, sectors);
  if (same(t, sector, 0, 512)) return sector_factory_erased;
  return sector_unknown;
}

// Code 3 is tried before code 5. The partition's size is the only evidence, so it must equal
// layout_size_kib exactly.
int gpt_layout_of(uint64_t part_kib, uint64_t sectors, uint64_t sector_size) {
  for (int code : {3, 5})
    if (part_kib == layout_size_kib(code, sectors, sector_size)) return code;
  return 0;
}

int ckmbr(const char *name, int *code, uint64_t *start, uint64_t *size_kib) {
  *code = 0;
  *start = *size_kib = 0;
  device *d = device_by_name(name);
  if (!d) return -1;
  // The buffer is zeroed so that the bytes past a 512-byte sector are defined.
  unsigned char sector[mbr_buffer_size] = {};
  if (!read_first_sector(name, sector, d->sector_size)) return -1;

  // Starts as unknown. A protective MBR whose partition node cannot be opened stays 2, while a
  // failed size query returns -1.
  int result = 2;
  switch (classify_first_sector(sector, d->sectors, code)) {
    case sector_mbr: result = 0; break;
    case sector_factory_erased: result = 1; break;
    case sector_unknown: result = 2; break;
    case sector_protective_gpt: {
      // Partition 1's node is opened because its size is what tells the two GPT layouts apart;
      // their protective MBRs are identical.
      std::string part = std::string("/dev/") + name + partition_suffix(name);
      unique_fd fd(open(part.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) {
        ERR("open: %s", part.c_str());
        break;
      }
      uint64_t bytes = 0;
      int rc = ioctl(fd.get(), BLKGETSIZE64, &bytes);
      fd.reset();
      if (rc < 0) {
        ERR("ioctl BLKGETSIZE64: %s", part.c_str());
        return -1;
      }
      uint64_t kib = bytes / 1024;
      // Rounded the same way layout_size_kib rounds for 512-byte sectors, so an exact match is
      // possible: 498,978 KiB becomes 498,976.
      if (d->sector_size == 512) kib = kib / 4 * 4;
      if (int gpt = gpt_layout_of(kib, d->sectors, d->sector_size)) {
        *code = gpt;
        result = 0;
      } else {
        // a GPT of someone else's making: only a blank protective MBR counts as erased
        result = 2;
      }
      break;
    }
  }
  // Anything not recognised reports the default layout, so start and size say what mkmbr would
  // write. On -1 the outputs stay zero.
  if (result != 0) *code = default_layout(d->sector_size, d->sectors, d->rotational);
  *start = layout_start(*code);
  *size_kib = layout_size_kib(*code, d->sectors, d->sector_size);
  return result;
}

// For -1 the published code is 0. For 1 and 2 it is the default layout, which mkmbr_disk later
// reads back and writes.
int put_rdevFormat(int slot, const char *name, uint64_t *start, uint64_t *size_kib) {
  int code = 0;
  int result = ckmbr(name, &code, start, size_kib);
  const char *text;
  switch (result) {
    case -1: text = "error"; break;
    case 1: text = "factory-erased"; break;
    case 2: text = "unknown"; break;
    default:
      text = layout_text(code);
      if (!text) {
        ERR("format %d", code);
        text = "";
      }
  }
  put_var("rdevFormat.%i=%d", slot, code);
  put_var("rdevFormatString.%i=%s", slot, text);
  return result;
}

int valid_rdevFormat(int slot) {
  const char *text = get_var("rdevFormatString.%i", slot);
  // Only the layout texts contain a colon, so error, factory-erased, unknown and the empty text
  // all count as invalid.
  return text && strchr(text, ':') != nullptr;
}

// Rejects any code outside 1 to 5, including the 0 published after an error.
int mkmbr(const char *name, int code) {
  device *d = device_by_name(name);
  if (!d || !layout_text(code)) {
    // an unreadable layout leaves no code to write: never guess one
    ERR("no layout %d for %s", code, name);
    return -1;
  }
  int rc = 0;
  if (!is_gpt(code)) {
    uint32_t start = static_cast<uint32_t>(layout_start(code));
    INFO("writing MBR on disk (%s) with partition 1 offset %u, erased: %d", name, start, 0);
    unsigned char t[mbr_buffer_size];
    mbr_template(t, 0x83, start, d->sectors);
    std::string path = std::string("/dev/") + danger(name);
    unique_fd fd(open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fd) {
      ERR("open: %s", path.c_str());
      rc = -1;
    } else {
      // With 4096-byte sectors the whole zero-padded buffer is written, which clears the rest of
      // the sector.
      size_t len =
          d->sector_size > mbr_buffer_size ? mbr_buffer_size : static_cast<size_t>(d->sector_size);
      if (pwrite(fd.get(), t, len, 0) != static_cast<ssize_t>(len)) {
        ERR("write: %s", path.c_str());
        rc = -1;
      }
    }
  } else {
    // These byte offsets match layout_starts: 64 * 512 = 32 KiB and 2048 * 512 = 1 MiB.
    const char *offset = code == 3 ? "32K" : "1M";
    INFO("writing GPT on disk (%s), with partition 1 byte offset %siB, erased: %d", name, offset,
         0);
    // The first sgdisk call wipes the GPT and MBR structures. The second creates a new GPT with
    // 8-sector alignment and partition 1 from the offset to the end. Their statuses are not
    // checked, so rc stays 0 on this path.
    shcmd("sgdisk -Z /dev/'%s'", shell_quote(danger(name)));
    shcmd("sgdisk -o -a 8 -n 1:%s:0 /dev/'%s'", offset, shell_quote(danger(name)));
  }
  if (rc == 0) {
    // The re-read asks the kernel to pick up the new table; a failure is only logged. udevadm
    // settle runs in every case, so device nodes are settled before returning.
    sleep(1);
    INFO("re-reading (%s) partition table", name);
    std::string path = std::string("/dev/") + name;
    unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      ERR("open: %s", path.c_str());
      rc = -1;
    } else if (ioctl(fd.get(), BLKRRPART) < 0) {
      ERR("ioctl BLKRRPART: %s", path.c_str());
    }
  }
  shcmd("udevadm settle");
  return rc;
}

int mkmbr_disk(int slot) {
  // A slot whose published text is a layout already has one and is left untouched.
  if (valid_rdevFormat(slot)) return 0;
  const char *name = NEED_VAR("rdevName.%i", slot);
  std::string dev = name;  // the variable may be rewritten below
  // no number is no layout: mkmbr then writes nothing
  mkmbr(dev.c_str(), parse_number<int>(NEED_VAR("rdevFormat.%i", slot)).value_or(-1));
  uint64_t start, size;
  // Re-examines the disk, so the slot's variables describe what is now on it rather than what was
  // asked for.
  return put_rdevFormat(slot, dev.c_str(), &start, &size);
}

int disabled_data_disk(int slot) {
  if (!is_data_slot(slot)) return 0;
  const char *status = get_var("rdevStatus.%i", slot);
  return status && strstr(status, "_DSBL") != nullptr;
}

std::string initialize_disk(int slot, int encrypt) {
  // Everything below erases the slot's device: only one the inventory found and gave to
  // this very slot, whatever the slot's variables say.
  const char *rdev = get_var("rdevName.%i", slot);
  const device *own = rdev && *rdev ? device_by_name(rdev) : nullptr;
  if (!own || !own->claims || own->slot != slot) {
    INFO("initialize_disk: %s: no device of its own: %s", var_text("diskIdent.%i", slot).c_str(),
         printable(rdev ? rdev : "").c_str());
    return "";
  }
  // Order matters: the LUKS header is erased before the table is rewritten, the layout is written
  // before the discard, and the LUKS format comes last.
  disk_luksErase(slot);
  if (!disabled_data_disk(slot)) {
    mkmbr_disk(slot);
    // The table re-read has brought back the member's partition node that a started
    // array keeps out of direct use.
    if (is_array_slot(slot)) {
      const char *name = NEED_VAR("rdevName.%i", slot);
      shcmd_test("mv /dev/'%s%s' /tmp/orvan/dev", shell_quote(name), partition_suffix(name));
    }
  }
  // A failed discard is only logged, and initialization goes on.
  if (get_var_int("rdevDiscard.%i", slot) != 0) {
    const char *name = NEED_VAR("diskName.%i", slot);
    if (shcmd("/sbin/blkdiscard /dev/'%s'", shell_quote(danger(name))) != 0) INFO("continuing...");
  }
  // A volume meant to be encrypted never gets a plain file system in its stead.
  if (encrypt) {
    if (int state = disk_luksFormat(slot); state != 1) {
      INFO("initialize_disk: %s: not encrypted: %s", NEED_VAR("diskName.%i", slot),
           luks_status_text(state));
      return "";
    }
  }
  // An empty result tells the caller that no usable device name resulted.
  const char *mapped = get_var("diskNameMapped.%i", slot);
  return mapped ? mapped : "";
}

std::string blkid_line_fsType(const std::string &line, std::string *uuid) {
  // A line without UUID= yields no type, so error text, which the 2>&1 in blkid_fsType may deliver
  // as the line, never reads as a file system.
  if (line.find("UUID=") == std::string::npos) return "";
  static constexpr struct {
    const char *tag, *type;
  } types[] = {{"zfs_member", "zfs"},    {"btrfs", "btrfs"}, {"xfs", "xfs"},
               {"reiserfs", "reiserfs"}, {"vfat", "vfat"},   {"crypto_LUKS", "luks"}};
  size_t at = line.find("TYPE=");
  std::string_view tail = at == std::string::npos ? "" : std::string_view(line).substr(at + 5);
  // Tags are tried in table order and matched as substrings of what follows TYPE=. For example,
  // TYPE="xfs" with UUID="ab12" gives xfs, and the uuid ab12 with its quotes stripped.
  for (const auto &t : types) {
    if (tail.find(t.tag) == std::string::npos) continue;
    if (uuid) {
      std::string value = line.substr(line.find("UUID=") + 5);
      if (!value.empty() && value[0] == '"') value.erase(0, 1);
      *uuid = value.substr(0, value.find('"'));
    }
    return t.type;
  }
  return "";
}

bool blkid_failed(int status) { return status != 0 && status != 2; }

std::string blkid_fsType(const char *name, std::string *uuid, bool *failed) {
  unique_stream s(stream_open_bounded(true, "exec /sbin/blkid /dev/'%s' 2>&1", shell_quote(name)));
  std::string line;
  // Only the first non-empty line of the output is used.
  while (s && stream_getline_log(s.get()) >= 0) {
    if (s->line[0] != '\0') {
      line = s->line;
      break;
    }
  }
  // The status comes from closing the stream, after the line has been taken.
  int status = s.close();
  if (failed) *failed = blkid_failed(status);
  return blkid_line_fsType(line, uuid);
}
