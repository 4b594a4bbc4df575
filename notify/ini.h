// The files orvan-notify reads and writes: the daemon's state files (key="value" lines, the
// sectioned ones under ["name"] headers), its own settings file on the boot volume (the
// daemon's settings form: a header line and key="value" lines ending in CR LF), and small
// files it replaces whole (a ".new" file, flushed, synced and renamed over the old one).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace notify {

using keys = std::map<std::string, std::string, std::less<>>;

struct section {
  std::string name;
  keys values;
  // The value of key, or an empty text when it is missing.
  const std::string &get(std::string_view key) const;
};

// key="value" lines into keys; a value runs from the first quote after "=" to the last quote
// of its line, so a value holding a quote is kept whole. Lines before the first section
// header are dropped by parse_sections, kept by parse_flat.
keys parse_flat(std::string_view text);
std::vector<section> parse_sections(std::string_view text);

// A whole file into out; false when it cannot be read.
bool read_file(const std::string &path, std::string &out);

// Replaces path with text: path.new written with the mode given, flushed, synced, renamed
// over path, the directory synced. On failure the old file stays and no .new is left; the
// result is then the errno, else 0.
int replace_file(const std::string &path, std::string_view text, unsigned mode);

// Whether a value may be written into a key="value" line we own: a line end would end the
// line early and start a key of the caller's choosing, a quote would end the value.
bool storable(std::string_view value);

// One key="value" line of a state file (LF) or a settings file (CR LF). The value must be
// storable(); a value that is not is written empty.
std::string state_line(std::string_view key, std::string_view value);
std::string settings_line(std::string_view key, std::string_view value);

// A number that is all digits (and within int64), else fallback.
long long number_or(std::string_view text, long long fallback);

}  // namespace notify
