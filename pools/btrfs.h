// Btrfs volumes: what "btrfs filesystem show" lists for a file system, and whether those
// devices are the volume's own slots.
#pragma once

#include <string>
#include <vector>

// One file system as the listing shows it.
struct btrfs_listing {
  bool unknown = false;  // an "ERROR: no btrfs ..." line: the UUID names no btrfs
  int devices = 0;       // "Total devices N"
  struct member {
    std::string name;  // after "path /dev/": sdb1, mapper/sdb1
    int devid = 0;
  };
  std::vector<member> present;
  std::vector<int> missing;  // the ids of the devices listed as MISSING
};

// Adds what one line of the listing says; other lines (and other error lines) say nothing.
void parse_btrfs_show_line(const char *line, btrfs_listing *listing);

// Lists the file system `uuid` (logged) and checks its devices against the slots
// slot..slot+slots-1 (their diskNameMapped). The device count, or 0 when the volume cannot
// be used: no such file system, more than one device on an array disk, or a device outside
// the slots (each logged). *missing gets the count not present, *devid the last found
// device's id.
int verify_devices_btrfs(int slot, const char *name, const char *uuid, int slots, int *missing,
                         int *devid);
