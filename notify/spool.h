// The spool: messages waiting for a delivery, one file each in a directory of their own,
// named so that they sort in the order they were raised ("0000000042.mail"). A file leaves
// only when its delivery took it; when the spool is full the oldest of that kind goes.
#pragma once

#include <string>
#include <vector>

namespace notify {

struct spooled {
  std::string path, kind;  // kind: "mail" or "webhook"
};

// Adds payload as the next file of kind (mode 0600: a webhook URL may carry a token);
// dropped gets the oldest files of that kind removed to stay within max. False when it
// could not be written (errno set).
bool spool_add(const std::string &dir, const std::string &kind, const std::string &payload, size_t max,
               std::vector<std::string> &dropped);
// The spooled files, oldest first.
std::vector<spooled> spool_list(const std::string &dir);

}  // namespace notify
