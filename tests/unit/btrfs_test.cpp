/*
 * These tests drive the btrfs pool code through its parts that take text and give values, so that
 * no tool has to run. Lines of the form "btrfs filesystem show" prints are parsed into a
 * btrfs_listing, and lines of "filesystem df" give the data profile. Counts of slots, devices and
 * missing members choose a job, and the job's shell command lines are built with every path
 * single-quoted. The BtrfsAssign fixture gives assign_listing_btrfs a var table, a device list and
 * a pools directory of its own, then checks the slot variables and the cache.cfg file that the
 * call writes.
 */
#include "pools/btrfs.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device.h"
#include "log_capture.h"
#include "pools/pool_config.h"
#include "pools/volume.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

// Feeds each line in turn to parse_btrfs_show_line, which adds to the one listing, so a listing of
// several devices is built up line by line.
btrfs_listing parse(const std::string &text) {
  btrfs_listing listing;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) parse_btrfs_show_line(line.c_str(), &listing);
  return listing;
}

// The device count comes from the "Total devices" line even when no devid line follows it, as in
// the last case. A device name is the path after /dev/, so an encrypted member stays
// "mapper/sdc1". Only the "no btrfs" error sets unknown; any other ERROR line is skipped.
TEST(BtrfsListing, DevicesPresentAndMissing) {
  struct {
    const char *what, *text;
    bool unknown;
    int devices;
    std::vector<std::string> names;
    std::vector<int> ids, missing;
  } cases[] = {
      {"one device",
       "Label: none  uuid: 76068\n\tTotal devices 1 FS bytes used 144.00KiB\n"
       "\tdevid    1 size 512.00MiB used 88.00MiB path /dev/md1p1\n",
       false,
       1,
       {"md1p1"},
       {1},
       {}},
      {"an encrypted member and a missing one",
       "Label: 'cache'  uuid: 1f2e\n\tTotal devices 2 FS bytes used 1.00GiB\n"
       "\tdevid    3 size 1.00TiB used 2.00GiB path /dev/mapper/sdc1\n"
       "\tdevid    2 size 0 used 0 path <missing disk> MISSING\n\t*** Some devices missing\n",
       false,
       2,
       {"mapper/sdc1"},
       {3},
       {2}},
      {"degraded, the missing device with an empty path",
       "Label: none  uuid: 5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a\n"
       "\tTotal devices 2 FS bytes used 1.14MiB\n"
       "\tdevid    1 size 4.00GiB used 1.16GiB path /dev/sdb1\n"
       "\tdevid    2 size 0 used 0 path  MISSING\n",
       false,
       2,
       {"sdb1"},
       {1},
       {2}},
      {"a stale path beside MISSING is no present device",
       "\tTotal devices 2 FS bytes used 1\n\tdevid    1 size 4.00GiB used 1 path /dev/sdb1\n"
       "\tdevid    2 size 4.00GiB used 1 path /dev/sdc1 MISSING\n",
       false,
       2,
       {"sdb1"},
       {1},
       {2}},
      {"no such file system", "ERROR: no btrfs on 1234\n", true, 0, {}, {}, {}},
      {"another error is only skipped",
       "ERROR: cannot check /dev/sdz: No such device\n\tTotal devices 1 FS bytes used 1\n",
       false,
       1,
       {},
       {},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    btrfs_listing l = parse(c.text);
    EXPECT_EQ(l.unknown, c.unknown);
    EXPECT_EQ(l.devices, c.devices);
    std::vector<std::string> names;
    std::vector<int> ids;
    // The names and devids are gathered in the listing's order, so the order of present is checked
    // as well as its contents.
    for (const auto &m : l.present) {
      names.push_back(m.name);
      ids.push_back(m.devid);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(l.missing, c.missing);
  }
}

// An explicit "on" or "off" setting decides alone. An empty setting leaves the choice to the
// volume's attribute, and only an attribute of "on" turns compression on. Any other setting, such
// as "zstd", gives "off" whatever the attribute says.
TEST(BtrfsCompression, TheSettingThenTheVolumesAttributeOnlyOnTurnsItOn) {
  struct {
    const char *setting, *attribute, *choice;
  } cases[] = {
      {"on", nullptr, "on"}, {"off", "on", "off"}, {"", "on", "on"},         {"", "off", "off"},
      {"", nullptr, "off"},  {"", "yes", "off"},   {"zstd", nullptr, "off"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(compression_choice(c.setting, c.attribute), c.choice)
        << c.setting << " " << (c.attribute ? c.attribute : "(none)");
}

}  // namespace

namespace {

// Splits text into lines without their line ends, the form data_profile_btrfs reads.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Among the Data groups, the one with the most bytes used gives the profile, in lower case. When
// no group holds any data, the one with the largest total decides; in the third case that picks
// RAID10 at 1 GiB over single at 8 MiB. DUP data, metadata lines alone, an error or no text give
// nullptr.
TEST(BtrfsProfile, TheDataGroupHoldingTheMostDecides) {
  struct {
    const char *what, *df, *profile;
  } cases[] = {
      {"after a degraded mount and a replace: an empty single group before the raid1 one",
       "Data, single: total=416.00MiB, used=0.00B\n"
       "Data, RAID1: total=409.50MiB, used=1.00MiB\n"
       "System, single: total=32.00MiB, used=16.00KiB\n"
       "System, RAID1: total=8.00MiB, used=0.00B\n"
       "Metadata, single: total=256.00MiB, used=0.00B\n"
       "Metadata, RAID1: total=256.00MiB, used=128.00KiB\n"
       "GlobalReserve, single: total=5.50MiB, used=0.00B\n",
       "raid1"},
      {"a new raid1 pool holding nothing yet",
       "Data, RAID1: total=409.50MiB, used=0.00B\nSystem, RAID1: total=8.00MiB, used=16.00KiB\n"
       "Metadata, RAID1: total=256.00MiB, used=112.00KiB\n",
       "raid1"},
      {"nothing holds data: the largest group",
       "Data, single: total=8.00MiB, used=0.00B\nData, RAID10: total=1.00GiB, used=0.00B\n",
       "raid10"},
      {"a conversion to raid1 under way, most data still single",
       "Data, single: total=2.00GiB, used=1.50GiB\nData, RAID1: total=1.00GiB, used=700.00MiB\n",
       "single"},
      {"the conversion past its middle",
       "Data, single: total=2.00GiB, used=100.00MiB\nData, RAID1: total=3.00GiB, used=2.10GiB\n",
       "raid1"},
      {"raid1c3", "Data, RAID1C3: total=1.00GiB, used=12.00KiB\n", "raid1c3"},
      {"raid6 beside raid5 holding less",
       "Data, RAID5: total=1.00GiB, used=1.00MiB\nData, RAID6: total=1.00GiB, used=3.00MiB\n",
       "raid6"},
      {"DUP data has no pool profile", "Data, DUP: total=1.00GiB, used=64.00MiB\n", nullptr},
      {"metadata only says nothing", "Metadata, RAID1: total=256.00MiB, used=128.00KiB\n", nullptr},
      {"an error", "ERROR: not a btrfs filesystem: /mnt/cache\n", nullptr},
      {"nothing", "", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const char *profile = data_profile_btrfs(lines_of(c.df));
    if (c.profile)
      EXPECT_STREQ(profile, c.profile);
    else
      EXPECT_EQ(profile, nullptr) << profile;
  }
}

// A size is a number with an optional binary suffix, and any text after it is ignored. For example
// 5.50MiB is 5.5 × 1048576 = 5767168. An unknown suffix, a negative value, nan, inf or no number
// give 0. 900 EiB is above 2^64 bytes (about 16 EiB), so it saturates at UINT64_MAX.
TEST(BtrfsProfile, SizesAsTheToolsPrintThem) {
  struct {
    const char *text;
    uint64_t bytes;
  } cases[] = {
      {"0.00B", 0},
      {"16.00KiB", 16384},
      {"1.00MiB, used", 1048576},
      {"5.50MiB", 5767168},
      {"409.50MiB", 429391872},
      {"1.50GiB", 1610612736},
      {"2.00TiB", 2199023255552},
      {"12345", 12345},
      {"12345, used=1", 12345},
      {"", 0},
      {"lots", 0},
      {"3.00XiB", 0},
      {"nan", 0},
      {"-1.00MiB", 0},
      {"inf", 0},
      {"900.00EiB", UINT64_MAX},
  };
  for (const auto &c : cases) EXPECT_EQ(btrfs_size_bytes(c.text), c.bytes) << c.text;
}

// The cases bear out this order of rules. More devices than slots means a remove, even when a
// member is missing. Otherwise a missing member means a replace, even when there are more slots
// than devices. Otherwise more slots than devices means an expand, and anything else needs no job.
TEST(BtrfsJobs, TheFirstRuleThatAppliesChoosesTheJob) {
  struct {
    int slots, devices, missing;
    btrfs_job job;
  } cases[] = {
      {1, 2, 1, btrfs_remove_job},   // a member dropped at the last start
      {2, 3, 1, btrfs_remove_job},   // taken out, even with one missing
      {2, 2, 1, btrfs_replace_job},  // a member missing
      {3, 2, 1, btrfs_replace_job},  // missing comes before an expansion
      {2, 1, 0, btrfs_expand_job},   // a device added
      {4, 2, 0, btrfs_expand_job},  {2, 2, 0, btrfs_no_job}, {1, 1, 0, btrfs_no_job},
  };
  for (const auto &c : cases)
    EXPECT_EQ(choose_job_btrfs(c.slots, c.devices, c.missing), c.job)
        << c.slots << " " << c.devices << " " << c.missing;
}

// Each path is put inside single quotes, and a quote within it becomes '\'' so it stays inside the
// argument. Device names are quoted after /dev/. With one slot, the remove first converts data to
// single and metadata to dup, and the expand converts both to raid1. Two or more slots get a full
// balance. join_jobs_btrfs returns a single job as it is, and wraps several in subshells run one
// after another.
TEST(BtrfsJobs, CommandLinesQuoteEveryPath) {
  struct {
    std::string line, expected;
  } cases[] = {
      {remove_missing_job_btrfs(1, "/mnt/cache"),
       "/sbin/btrfs balance start -f -dconvert=single -mconvert=dup '/mnt/cache' && "
       "/sbin/btrfs device remove --enque missing '/mnt/cache'"},
      {remove_missing_job_btrfs(2, "/mnt/cache"),
       "/sbin/btrfs device remove missing '/mnt/cache' && "
       "/sbin/btrfs balance start --enqueue --full-balance '/mnt/cache'"},
      {replace_job_btrfs(2, "sdd1", "/mnt/cache"),
       "/sbin/btrfs replace start -B -r 2 /dev/'sdd1' '/mnt/cache' && "
       "/sbin/btrfs filesystem resize --enqueue 2:max '/mnt/cache' && "
       "/sbin/btrfs balance start --enqueue --full-balance '/mnt/cache'"},
      {replace_job_btrfs(3, "mapper/sde1", "/mnt/cache"),
       "/sbin/btrfs replace start -B -r 3 /dev/'mapper/sde1' '/mnt/cache' && "
       "/sbin/btrfs filesystem resize --enqueue 3:max '/mnt/cache' && "
       "/sbin/btrfs balance start --enqueue --full-balance '/mnt/cache'"},
      {device_add_command_btrfs({"sdc1"}, "/mnt/cache"),
       "/sbin/btrfs device add -f /dev/'sdc1' '/mnt/cache'"},
      {device_add_command_btrfs({"sdc1", "mapper/sdd1"}, "/mnt/cache"),
       "/sbin/btrfs device add -f /dev/'sdc1' /dev/'mapper/sdd1' '/mnt/cache'"},
      {expand_job_btrfs(1, "/mnt/cache"),
       "/sbin/btrfs balance start --enqueue -dconvert=raid1 -mconvert=raid1 '/mnt/cache'"},
      {expand_job_btrfs(2, "/mnt/cache"),
       "/sbin/btrfs balance start --enqueue --full-balance '/mnt/cache'"},
      // a pool name is the user's: a quote in it stays inside the argument
      {expand_job_btrfs(2, "/mnt/a'b"),
       "/sbin/btrfs balance start --enqueue --full-balance '/mnt/a'\\''b'"},
      {mount_command_btrfs("5f0c7a2e-1c1b", "/mnt/cache", false),
       "mount -t btrfs -o noatime,space_cache=v2 -U '5f0c7a2e-1c1b' '/mnt/cache'"},
      {mount_command_btrfs("5f0c7a2e-1c1b", "/mnt/cache", true),
       "mount -t btrfs -o noatime,space_cache=v2,degraded -U '5f0c7a2e-1c1b' '/mnt/cache'"},
      // a diskUUID from a pool file never runs as a command
      {mount_command_btrfs("1;touch /x", "/mnt/cache", false),
       "mount -t btrfs -o noatime,space_cache=v2 -U '1;touch /x' '/mnt/cache'"},
      {recovery_mount_command_btrfs("2'$(reboot)"),
       "mount -t btrfs -o ro,degraded -U '2'\\''$(reboot)' /tmp/orvan/mnt"},
      {join_jobs_btrfs({"a && b"}), "a && b"},
      {join_jobs_btrfs({"a && b", "c && d"}), "( (a && b); (c && d) )"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.line, c.expected);
}

// Five devids are missing (2, 3, 4, 6 and 7), but only four places are given. The first four in
// the listing's order fill them, and the count returned is 4. A listing with no missing member
// returns 0.
TEST(BtrfsJobs, AtMostFourMissingIdsAreTaken) {
  btrfs_listing l = parse(
      "\tTotal devices 6 FS bytes used 1\n\tdevid    1 size 1 used 1 path /dev/sdb1\n"
      "\tdevid    2 size 0 used 0 path  MISSING\n\tdevid    3 size 0 used 0 path  MISSING\n"
      "\tdevid    4 size 0 used 0 path  MISSING\n\tdevid    6 size 0 used 0 path  MISSING\n"
      "\tdevid    7 size 0 used 0 path  MISSING\n");
  int ids[4] = {};
  ASSERT_EQ(missing_devids(l, ids, 4), 4);
  EXPECT_EQ(std::vector<int>(ids, ids + 4), (std::vector<int>{2, 3, 4, 6}));
  EXPECT_EQ(missing_devids(parse("\tdevid    1 size 1 used 1 path /dev/sdb1\n"), ids, 4), 0);
}

// A pool at slot 30 whose file goes to a directory of the test's own.
class BtrfsAssign : public ::testing::Test {
 protected:
  // Saves pools_dir and points it at the test's directory. Every array slot gets a diskIdent, and
  // slot_count and pool_first are 30, so the pool "cache" starts at slot 30 with two slots. Two
  // present devices, sdb and sdc, are put in the inventory, each with a diskId value to look for.
  void SetUp() override {
    saved_dir = pools_dir;
    pools_dir = dir.path();
    for (int i = 0; i < MAX_ARRAYSZ; i++) put_var("diskIdent.%i=disk%d", i, i);
    slot_count = pool_first = 30;
    pool_count = 0;
    put_var("diskIdent.30=cache");
    put_var("diskSlots.30=2");
    for (const char *name : {"sdb", "sdc"}) {
      device d;
      d.name = name;
      d.id = std::string("Zarvo_Pool_SSD_") + name;
      d.presence = device_present;
      devices.push_back(d);
    }
  }
  // Puts pools_dir back and empties the device list, so that later tests start without this
  // fixture's devices.
  void TearDown() override {
    pools_dir = saved_dir;
    devices.clear();
  }
  std::string saved_dir;
  temp_dir dir;
};

// Members take slots in the listing's order, so devid 2 listed first puts sdc at slot 30. A
// missing member leaves its slot's diskId empty. MISSING lines beyond the pool's slots are not
// written. A device the inventory lacks is logged and left out, which narrows the width to one.
TEST_F(BtrfsAssign, MembersInTheListingsOrderAMissingOneEmpty) {
  const char *uuid = "5f0c7a2e-1c1b-4b7a-9d1e-0f1e2d3c4b5a";
  struct {
    const char *what, *listing;
    std::vector<std::string> ids;  // diskId of the slots from 30 on
    std::vector<std::string> errors;
  } cases[] = {
      {"both present, listed second first",
       "\tTotal devices 2 FS bytes used 1\n\tdevid    2 size 4.00GiB used 1 path /dev/sdc1\n"
       "\tdevid    1 size 4.00GiB used 1 path /dev/sdb1\n",
       {"Zarvo_Pool_SSD_sdc", "Zarvo_Pool_SSD_sdb"},
       {}},
      {"degraded",
       "\tTotal devices 2 FS bytes used 1\n\tdevid    1 size 4.00GiB used 1 path /dev/sdb1\n"
       "\tdevid    2 size 0 used 0 path  MISSING\n",
       {"Zarvo_Pool_SSD_sdb", ""},
       {}},
      {"MISSING lines beyond the pool's two slots write nothing into the next pool's",
       "\tTotal devices 4 FS bytes used 1\n\tdevid    1 size 4.00GiB used 1 path /dev/sdb1\n"
       "\tdevid    2 size 0 used 0 path  MISSING\n\tdevid    3 size 0 used 0 path  MISSING\n"
       "\tdevid    4 size 0 used 0 path  MISSING\n",
       {"Zarvo_Pool_SSD_sdb", ""},
       {}},
      {"a device the inventory does not know is left out",
       "\tTotal devices 2 FS bytes used 1\n\tdevid    1 size 4.00GiB used 1 path /dev/sdz1\n"
       "\tdevid    2 size 4.00GiB used 1 path /dev/mapper/sdc1\n",
       {"Zarvo_Pool_SSD_sdc"},
       {"device not found: sdz1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap;
    // Set again for each case, because the assignment rewrites diskSlots.30 to the member count
    // that is checked below.
    put_var("diskSlots.30=2");
    // Slot 32 lies just past the pool's two slots; its value must survive every case.
    put_var("diskId.32=Next_Pool_Disk");  // the next pool's first slot
    assign_listing_btrfs(30, uuid, parse(c.listing));
    EXPECT_EQ(var_text("diskId.32"), "Next_Pool_Disk");
    int n = static_cast<int>(c.ids.size());
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(var_text("diskId.%i", 30 + i), c.ids[i]) << i;
      EXPECT_EQ(var_text("diskIdSlot.%i", 30 + i), "-") << i;
    }
    EXPECT_EQ(var_text("diskUUID.30"), uuid);
    EXPECT_EQ(get_var_int("diskFsWidth.30"), n);
    EXPECT_EQ(get_var_int("diskSlots.30"), n);
    EXPECT_EQ(var_text("diskFsGroups.30"), "1");
    std::vector<std::string> errors;
    // Only the text after the last ": " of each error line is kept, to count the errors apart from
    // their prefix.
    for (const std::string &line : cap.at(LOG_ERR))
      errors.push_back(line.substr(line.rfind(": ") + 2));
    EXPECT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < std::min(errors.size(), c.errors.size()); i++)
      EXPECT_NE(cap.at(LOG_ERR)[i].find(c.errors[i]), std::string::npos) << cap.at(LOG_ERR)[i];
    // the shape is saved with the members
    std::ifstream file(dir.path() + "/cache.cfg");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The pool file's lines are key="value" and end in "\r\n", so each search includes the line
    // end.
    EXPECT_NE(text.find(std::string("diskUUID=\"") + uuid + "\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("diskFsWidth=\"" + std::to_string(n) + "\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("diskId=\"" + c.ids[0] + "\"\r\n"), std::string::npos);
  }
}

}  // namespace

namespace {

// None of these is a uuid. Both calls return 0, and no captured log line mentions "filesystem
// show", which shows that no tool command was run for such a value.
TEST(BtrfsVerify, AUuidThatIsNoneRunsNoTool) {
  for (const char *uuid : {"1;touch /tmp/x", "$(reboot)", "", "-h"}) {
    log_capture cap;
    int missing = -1, devid = -1;
    EXPECT_EQ(verify_devices_btrfs(30, "cache", uuid, 2, &missing, &devid), 0) << uuid;
    int missing_ids[4];
    EXPECT_EQ(missing_devids_btrfs(uuid, missing_ids), 0) << uuid;
    for (const auto &line : cap.all())
      EXPECT_EQ(line.text.find("filesystem show"), std::string::npos) << line.text;
  }
}

// What the tools say of a replace or balance on a mounted pool, as btrfs-progs prints it.
TEST(BtrfsJobs, ARunningOrPausedJobIsReadWithItsPercentDone) {
  using lines = std::vector<std::string>;
  // The tool's answers when there is no balance and no replace.
  const lines no_balance = {"No balance found on '/mnt/cache'"};
  const lines never = {"Never started"};
  struct {
    lines balance, replace;
    const char *kind;  // nullptr: none
    int percent;
  } cases[] = {
      {no_balance, never, nullptr, 0},
      {{"Balance on '/mnt/cache' is running",
        "2 out of about 10 chunks balanced (3 considered),  80% left"},
       never,
       "balance",
       20},
      {{"Balance on '/mnt/cache' is running, cancel requested",
        "9 out of about 10 chunks balanced (10 considered),  10% left"},
       never,
       "balance",
       90},
      {{"Balance on '/mnt/my pool' is paused",
        "1 out of about 3 chunks balanced (2 considered),  67% left"},
       never,
       "balance paused",
       33},
      {no_balance,
       {"Started on 14.Dec 13:00:00, 12.3% done, 0 write errs, 0 uncorr. read errs"},
       "replace",
       12},
      // a replace that ended, however it ended, is no job
      {no_balance,
       {"Started on 14.Dec 13:00:00, finished on 14.Dec 13:05:00, 0 write errs, 0 uncorr. "
        "read errs"},
       nullptr,
       0},
      {no_balance,
       {"Started on 14.Dec 13:00:00, canceled on 14.Dec 13:01:00 at 40.0%, 0 write errs, 0 "
        "uncorr. read errs"},
       nullptr,
       0},
      // a replace runs the pool's members: it is the one shown
      {{"Balance on '/mnt/cache' is paused",
        "1 out of about 3 chunks balanced (2 considered),  "
        "67% left"},
       {"Started on 14.Dec 13:00:00, 99.9% done, 0 write errs, 0 uncorr. read errs"},
       "replace",
       99},
      {{"ERROR: not a btrfs filesystem: /mnt/cache"},
       {"ERROR: not a btrfs filesystem"},
       nullptr,
       0},
      {{}, {}, nullptr, 0},
  };
  // A balance's percent done is 100 minus the percent left: "80% left" gives 20. A replace's
  // "12.3% done" is cut to 12, and "99.9%" to 99. A replace that finished or was canceled counts
  // as no job. A running replace is shown over a paused balance.
  for (const auto &c : cases) {
    btrfs_running_job job = parse_running_job_btrfs(c.balance, c.replace);
    SCOPED_TRACE(c.balance.empty() ? "" : c.balance[0]);
    if (c.kind)
      EXPECT_STREQ(job.kind, c.kind);
    else
      EXPECT_EQ(job.kind, nullptr);
    EXPECT_EQ(job.percent, c.percent);
  }
  // The cancel command follows the job's kind: "balance paused" still gives "balance cancel", and
  // the mount path is quoted as in the job lines.
  EXPECT_EQ(cancel_job_command_btrfs("balance paused", "/mnt/it's"),
            "/sbin/btrfs balance cancel '/mnt/it'\\''s'");
  EXPECT_EQ(cancel_job_command_btrfs("replace", "/mnt/cache"),
            "/sbin/btrfs replace cancel '/mnt/cache'");
}

}  // namespace
