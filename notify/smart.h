// What orvan-notify reads from a disk's SMART file (/var/local/orvan/smart/<ident>, the output
// of the daemon's last SMART read): the counters that tell of a dying disk, the temperature
// and, where the read carried it, the overall health verdict.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// The last value seen of each watched counter, per disk: what a rise is measured from. It
// outlives a read without the counter (a disk in standby tells none) and a restart of the
// service (kept in a file), so a rise that happened meanwhile is still told.
using smart_baselines = std::map<std::string, std::map<int, long long>>;

// Takes the counters of a round of SMART files into the baselines; true when one changed.
bool record_baselines(smart_baselines &b, const std::map<std::string, smart_facts> &now);
// Puts the baselines into a state's SMART facts (counters only), where it has none of its own.
void apply_baselines(const smart_baselines &b, std::map<std::string, smart_facts> &into);
// Lines "ident<TAB>id<TAB>value", and back (lines that do not parse are skipped).
std::string baselines_text(const smart_baselines &b);
smart_baselines parse_baselines(std::string_view text);

}  // namespace notify
