// Btrfs volumes. See btrfs.h.
#include "pools/btrfs.h"

#include <cstdlib>
#include <cstring>

#include "devices/inventory.h"
#include "pools/pool_config.h"
#include "state/var.h"
#include "util/log.h"
#include "util/stream.h"
#include "util/text.h"

namespace {

// The decimal number after `key` in the line, or 0.
int number_after(const char *line, const char *key) {
  const char *at = strstr(line, key);
  return at ? atoi(at + strlen(key)) : 0;
}

}  // namespace

void parse_btrfs_show_line(const char *line, btrfs_listing *listing) {
  if (const char *error = strstr(line, "ERROR: ")) {
    if (strncmp(error + 7, "no btrfs", 8) == 0) listing->unknown = true;
    return;
  }
  if (strstr(line, "Total devices ")) listing->devices = number_after(line, "Total devices ");
  if (const char *path = strstr(line, "path /dev/")) {
    path += strlen("path /dev/");
    listing->present.push_back(
        {std::string(path, strcspn(path, " \t")), number_after(line, "devid ")});
  }
  if (strstr(line, "MISSING") && strstr(line, "devid"))
    listing->missing.push_back(number_after(line, "devid"));
}

int verify_devices_btrfs(int slot, const char *name, const char *uuid, int slots, int *missing,
                         int *devid) {
  INFO("%s: btrfs verify devices", name);
  // The UUID comes from a pool file or a post and reaches the tool's command line.
  if (!valid_uuid(uuid)) {
    INFO("%s: invalid UUID: %s", name, uuid);
    return 0;
  }
  btrfs_listing listing;
  {
    unique_stream s(
        stream_open_log("exec /sbin/btrfs filesystem show '%s' 2>&1", shell_quote(uuid)));
    while (s && stream_getline_log(s.get()) >= 0 && !listing.unknown)
      parse_btrfs_show_line(s.get()->line, &listing);
  }
  if (listing.unknown) return 0;
  int found = 0, misplaced = 0, last_id = 0;
  for (const auto &m : listing.present) {
    if (find_disk(slot, slots, "diskNameMapped", m.name.c_str()) < 0) {
      misplaced++;
    } else {
      found++;
      last_id = m.devid;
    }
  }
  if (missing) *missing = listing.devices - found;
  if (devid) *devid = last_id;
  if (is_data_slot(slot) && listing.devices > 1) {
    INFO("%s: cannot import mulitple devices", name);
    return 0;
  }
  if (misplaced) {
    INFO("%s: cannot import with misplaced devices", name);
    return 0;
  }
  return listing.devices;
}
