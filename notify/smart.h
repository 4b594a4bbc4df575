// What orvan-notify reads from a disk's SMART file (/var/local/orvan/smart/<ident>, the output
// of the daemon's last SMART read): the counters that tell of a dying disk, the temperature
// and, where the read carried it, the overall health verdict.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace notify {

struct smart_facts {
  // Raw values of the watched attributes by id (5, 197, 198, 199), where the table had them.
  std::map<int, long long> counters;
  int temperature = -1;        // degrees, -1 when the file gave none
  std::string health;          // "PASSED", "OK", "FAILED!", ... or empty when not read
  bool standby = false;        // the disk was spun down: nothing else is known
};

// The attributes whose rise means trouble, with their names as smartctl prints them.
struct watched_attribute {
  int id;
  const char *name;
};
inline constexpr watched_attribute watched_attributes[] = {
    {5, "Reallocated_Sector_Ct"},
    {197, "Current_Pending_Sector"},
    {198, "Offline_Uncorrectable"},
    {199, "UDMA_CRC_Error_Count"},
};

smart_facts parse_smart(std::string_view text);

// Whether a health verdict says the disk is failing (an empty one says nothing).
bool health_failing(std::string_view health);

}  // namespace notify
