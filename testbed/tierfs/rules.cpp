/*
 * Implements the pure placement rules: number parsing for the disk mask, disk lists, floors and
 * split levels; the settings-file reader built on them; the order of tiers; and the three
 * allocators that pick an index from free-space figures. read_number is the shared digit reader,
 * and trim strips whitespace around lines, keys and values. No function here touches the file
 * system, so each result depends only on its arguments.
 */
#include "rules.h"

#include <algorithm>
#include <cctype>

namespace tierfs {

namespace {

// Reads a decimal number at `i`, at most `limit`; false when there is no digit or it is
// larger.
bool read_number(std::string_view t, size_t &i, uint64_t limit, uint64_t &out) {
  size_t start = i;
  out = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    // The limit is checked before a digit is added, so out can pass it by one digit's worth at
    // most; with limits up to 2^50 that never overflows 64 bits.
    if (out > limit) {
      i++;
      continue;  // keep reading the digits, the value is already too large
    }
    out = out * 10 + static_cast<uint64_t>(t[i++] - '0');
  }
  // Example: "536870912" with limit 2^29 - 1 consumes all nine digits, ends above the limit and
  // gives false.
  return i > start && out <= limit;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool parse_disks(std::string_view text, uint64_t &mask) {
  size_t i = 0;
  uint64_t m = 0;
  // The limit 2^29 - 1 allows bits 0 to 28 only; i != size refuses trailing text such as "3x", and
  // a sign or space fails the first digit test.
  if (!read_number(text, i, (uint64_t{1} << (max_disk + 1)) - 1, m) || i != text.size())
    return false;
  mask = m;
  return true;
}

uint64_t disk_list_mask(std::string_view t) {
  uint64_t mask = 0;
  size_t i = 0;
  while ((i = t.find("disk", i)) != std::string_view::npos) {
    i += 4;
    // A "disk" not followed by a digit, as in "disks", is skipped; i is already past it, so the
    // search moves on.
    if (i >= t.size() || t[i] < '0' || t[i] > '9') continue;
    uint64_t n = 0, m = 0;
    // 1000 only bounds the digits read; the 1..max_disk test decides validity. A bad first number
    // still lets a following range be consumed, which then adds nothing.
    bool ok = read_number(t, i, 1000, n) && n >= 1 && n <= max_disk;
    if (i < t.size() && t[i] == '-') {
      i++;
      bool ok2 = read_number(t, i, 1000, m);
      // Example: "disk3-5" sets bits 3, 4 and 5; "disk5-3" and "disk27-29" set nothing, since a
      // range must rise and end at 28 or below.
      if (ok && ok2 && n < m && m <= max_disk)
        for (uint64_t b = n; b <= m; b++) mask |= uint64_t{1} << b;
    } else if (ok) {
      mask |= uint64_t{1} << n;
    }
  }
  return mask;
}

bool parse_floor(std::string_view text, uint64_t &bytes) {
  std::string_view t = trim(text);
  size_t i = 0;
  uint64_t n = 0;
  if (!read_number(t, i, uint64_t{1} << 50, n)) return false;
  std::string unit;
  for (; i < t.size(); i++) unit += static_cast<char>(toupper(static_cast<unsigned char>(t[i])));
  int shift;
  // A bare number counts as KiB, so "2000000" is 2000000 << 10 bytes.
  if (unit.empty() || unit == "K" || unit == "KB" || unit == "KIB")
    shift = 10;
  else if (unit == "M" || unit == "MB" || unit == "MIB")
    shift = 20;
  else if (unit == "G" || unit == "GB" || unit == "GIB")
    shift = 30;
  else if (unit == "T" || unit == "TB" || unit == "TIB")
    shift = 40;
  else
    return false;
  // Refuses a value whose shift would drop high bits, such as 2^50 with T.
  if (n > (UINT64_MAX >> shift)) return false;
  bytes = n << shift;
  return true;
}

int parse_split_level(std::string_view text) {
  std::string_view t = trim(text);
  size_t i = 0;
  uint64_t n = 0;
  // Values above 1000 also give -1.
  if (t.empty() || !read_number(t, i, 1000, n) || i != t.size()) return -1;
  return static_cast<int>(n);
}

allocator_kind parse_allocator(std::string_view text) {
  if (text == "fillup") return allocator_kind::fillup;
  if (text == "mostfree") return allocator_kind::mostfree;
  // Any unknown or empty name falls back to highwater.
  return allocator_kind::highwater;
}

settings parse_settings(std::string_view text) {
  settings s;
  // floor starts as "0" so a file without shareFloor parses straight to 0 bytes.
  std::string_view floor = "0", split, alloc;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    // trim also drops a trailing CR, so CR LF lines read like LF lines.
    std::string_view line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // A quoted value ends at the next quote and keeps any # inside it; an unquoted value ends at
    // the first #.
    if (!value.empty() && value[0] == '"') {
      value.remove_prefix(1);
      value = value.substr(0, value.find('"'));
    } else {
      value = trim(value.substr(0, value.find('#')));
    }
    if (key == "shareInclude")
      s.include = disk_list_mask(value);
    else if (key == "shareExclude")
      s.exclude = disk_list_mask(value);
    else if (key == "shareUseCache")
      s.use_cache = value;
    else if (key == "shareCachePool")
      s.pool = value;
    else if (key == "shareCachePool2")
      s.pool2 = value;
    else if (key == "shareAllocator")
      alloc = value;
    else if (key == "shareSplitLevel")
      split = value;
    else if (key == "shareFloor")
      floor = value;
  }
  // The raw texts are parsed once after the loop, so only the last line of each key counts.
  s.allocator = parse_allocator(alloc);
  s.split_level = parse_split_level(split);
  // A floor we cannot read protects nothing rather than refusing every write.
  if (!parse_floor(floor, s.floor)) s.floor = 0;
  return s;
}

std::vector<tier> plan_tiers(const settings &s) {
  tier array{true, ""};
  // Any other use_cache value, or an empty pool name, means the array alone.
  bool cached = s.use_cache == "yes" || s.use_cache == "prefer" || s.use_cache == "only";
  if (!cached || s.pool.empty()) return {array};
  if (s.use_cache == "only") return {tier{false, s.pool}};
  // A second pool distinct from the first replaces the array as the fallback; one equal to the
  // first is ignored.
  if (!s.pool2.empty() && s.pool2 != s.pool) return {tier{false, s.pool}, tier{false, s.pool2}};
  return {tier{false, s.pool}, array};
}

int allocate(allocator_kind a, const std::vector<space> &vols, uint64_t floor) {
  int best = -1;
  switch (a) {
    case allocator_kind::fillup:
      for (size_t i = 0; i < vols.size(); i++)
        if (vols[i].free > floor) return static_cast<int>(i);
      return -1;
    case allocator_kind::mostfree:
      for (size_t i = 0; i < vols.size(); i++)
        if (vols[i].free > floor && (best < 0 || vols[i].free > vols[best].free))
          best = static_cast<int>(i);
      return best;
    case allocator_kind::highwater: {
      // The mark starts at half the largest volume and halves whenever no volume is
      // above it, so the disks fill in turns rather than one after the other.
      uint64_t mark = 0;
      for (const space &v : vols) mark = std::max(mark, v.size / 2);
      for (;;) {
        for (size_t i = 0; i < vols.size(); i++)
          if (vols[i].free > floor && vols[i].free >= mark) return static_cast<int>(i);
        // At mark 0 every volume above the floor passes the test, so -1 comes only when none is
        // above it. Example: free 3G, 6G, 4G of sizes 10G, 10G, 4G gives mark 5G and index 1.
        if (mark == 0) return -1;
        mark /= 2;
      }
    }
  }
  return -1;
}

bool valid_component(std::string_view name) {
  // Refuses names that would escape or nest: empty, the dot entries, slashes and embedded NULs.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace tierfs
