// Arbitrary bytes through the parsers of what btrfs-progs prints about a pool: the lines of
// "btrfs filesystem show" (devices present and missing, the ids a replace takes) and of
// "btrfs filesystem df" (the data profile, the sizes it prints). Log lines are dropped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pools/btrfs.h"
#include "util/log.h"

namespace {

void drop_line(int, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  btrfs_listing listing;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    // the tools' lines end at a NUL as far as the parsers see them
    parse_btrfs_show_line(lines.back().c_str(), &listing);
    btrfs_size_bytes(lines.back().c_str());
    at = end + 1;
  }
  int ids[4];
  if (missing_devids(listing, ids, 4) > 4) abort();
  for (const auto &m : listing.present)
    if (m.name.find_first_of(" \t") != std::string::npos) abort();
  const char *profile = data_profile_btrfs(lines);
  if (profile && !*profile) abort();
  return 0;
}
