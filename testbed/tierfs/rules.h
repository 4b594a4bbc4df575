// The rules that decide where things go, as pure functions of text and numbers so that
// they are tested without a mount: the command line's disk mask, the disk lists and the
// settings of a share's file, and the choice of a volume for a new file (see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tierfs {

constexpr int max_disk = 28;  // data disks are disk1 .. disk28; bit 0 of a mask means pools

// "-disks": a decimal mask of bits 0 to 28 and nothing else.
bool parse_disks(std::string_view text, uint64_t &mask);

// A disk list such as "disk1,disk3-5": bit N for each diskN with 1 <= N <= 28, bits N..M
// for a range N-M with N < M <= 28; anything else is skipped.
uint64_t disk_list_mask(std::string_view text);

// A floor: a number of KiB, or a number with the unit K, M, G or T (KiB, MiB, GiB,
// TiB; "KB", "MIB" and the like are the same). false for anything else.
bool parse_floor(std::string_view text, uint64_t &bytes);

// The split level: -1 when any directory may be split (empty), else the depth below the
// share down to which directories may be split (0: none). Unreadable text splits freely.
int parse_split_level(std::string_view text);

enum class allocator_kind { highwater, fillup, mostfree };
allocator_kind parse_allocator(std::string_view text);

// What a share's settings file says, with the defaults for what it does not say.
struct settings {
  uint64_t include = 0, exclude = 0;  // disk masks; include 0: every disk
  std::string use_cache = "no";
  std::string pool, pool2;  // shareCachePool, shareCachePool2
  allocator_kind allocator = allocator_kind::highwater;
  int split_level = -1;
  uint64_t floor = 0;  // bytes
};

// Settings-file text: key="value" lines (CR LF or LF), "#" lines skipped, unknown keys
// ignored, the later of two equal keys wins.
settings parse_settings(std::string_view text);

// One step of a share's placement: a pool by name, or the array's data disks.
struct tier {
  bool array = false;
  std::string pool;
  bool operator==(const tier &) const = default;
};

// The steps a new file of a share tries in order.
std::vector<tier> plan_tiers(const settings &s);

struct space {
  uint64_t free = 0, size = 0;  // bytes
};

// The index into `vols` of the volume the allocator picks among those with more free
// space than `floor`; -1 when none has.
int allocate(allocator_kind a, const std::vector<space> &vols, uint64_t floor);

// A share name as a control request carries it: one path component.
bool valid_component(std::string_view name);

}  // namespace tierfs
