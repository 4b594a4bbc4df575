// Arbitrary bytes through the readers of small texts the system hands the daemon: slot
// lists ("disk1,disk3-5"), space-separated word lists, /proc/mounts lines and udev's
// property lines, with what each promises checked:
// - a slot list names only data slots (bits 1 to 28);
// - two word lists intersect or not whichever comes first;
// - a mount line yields a device only under /dev/ and only for the directory asked for;
// - udev's model and serial are the texts after their keys, each taken once.
// Log lines are dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/flash.h"
#include "devices/inventory.h"
#include "util/log.h"
#include "util/text.h"

namespace {

void drop_line(int, const char *) {}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  std::string text(bytes, strnlen(bytes, size));

  uint64_t mask = disk_mask(text.c_str());
  check((mask & ~(((uint64_t{1} << 29) - 1) & ~uint64_t{1})) == 0);

  // two lists: the text split at its first newline
  size_t cut = text.find('\n');
  std::string a = text.substr(0, cut);
  std::string b = cut == std::string::npos ? "" : text.substr(cut + 1);
  check(words_intersect(a.c_str(), b.c_str()) == words_intersect(b.c_str(), a.c_str()));
  check(words_intersect(a.c_str(), "") == 0);

  udev_properties props;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string device;
    if (mount_line_device(line.c_str(), "/boot", &device)) {
      check(device.compare(0, 5, "/dev/") == 0);
      check(line.find("/boot") != std::string::npos);
    }
    bool had_model = props.have_model;
    std::string model = props.model;
    read_udev_property(&props, line.c_str());
    if (had_model) check(props.model == model);  // the first one counts
    if (props.have_model && !had_model) check(line.find("ID_MODEL=" + props.model) != std::string::npos);
    std::string ident;
    append_ident(ident, line.c_str(), line.size());
    check(ident.find_first_of(" \t\n") == std::string::npos);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
