// Reading the daemon's state files (/var/local/orvan/*.ini): key="value" lines, in the
// sectioned files under ["name"] headers. Values are taken as written, between the first
// quote after "=" and the last quote of the line, so a value holding a quote survives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanctl {

struct ini_key {
  std::string key, value;
};

struct ini_section {
  std::string name;
  std::vector<ini_key> keys;
  // The value of key, or nullptr.
  const std::string *get(std::string_view key) const;
};

using ini_flat = std::vector<ini_key>;

// A file without sections (var.ini); keys in file order.
ini_flat parse_flat(std::string_view text);
// A sectioned file (disks.ini, shares.ini, users.ini); keys before the first section are
// dropped.
std::vector<ini_section> parse_sections(std::string_view text);

// The value of key in a flat file, or nullptr.
const std::string *find(const ini_flat &keys, std::string_view key);
// The value of key, or fallback when it is missing.
std::string value_or(const ini_flat &keys, std::string_view key, std::string_view fallback);

// A whole file into out; false (errno set) when it cannot be read.
bool read_file(const std::string &path, std::string &out);

}  // namespace orvanctl
