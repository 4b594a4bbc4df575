// The command line:
//
//   tierfs MOUNTPOINT -disks MASK [-o OPTIONS]... [-f] [FUSE ARGUMENTS]...
//
// MASK is decimal: bit n for /mnt/disk<n> (1 to 28), bit 0 for the pools. Every -o (the
// mount options, remember=) and every other argument goes to FUSE, which refuses what it
// does not know. -f keeps tierfs in the foreground.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tierfs {

struct options {
  std::string mountpoint;
  uint64_t mask = 0;
  bool foreground = false;
  std::vector<std::string> fuse_args;  // in order, "-o" and its value as two words
};

// false with `why` set when the line is unusable.
bool parse_options(int argc, const char *const *argv, options &o, std::string &why);

}  // namespace tierfs
