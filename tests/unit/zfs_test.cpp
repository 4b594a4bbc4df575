/*
 * Checks the ZFS pool code in two layers: pure functions (parsing zpool status lines, building
 * import commands, on/off choices, dataset mount checks), then pool operations run against fake
 * tools. The ZfsPool fixture swaps zfs_tools for fake_tools, which records every command line,
 * returns a status chosen per command prefix, serves the status listing from a temp file and
 * answers one-line queries by substring. pools_dir points into a temp dir so the written .cfg
 * files can be read back. lay_out writes the per-slot vars a start leaves, status_text writes the
 * listing, and TearDown restores the real tools, directory and device list.
 */
#include "pools/zfs.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device.h"
#include "log_capture.h"
#include "pools/format.h"
#include "pools/pool_config.h"
#include "pools/pool_state.h"
#include "pools/slot_device.h"
#include "pools/volume.h"
#include "state/var.h"
#include "temp_dir.h"
#include "util/stream.h"

namespace {

// Real table lines: zfs-fuse's through the test bed's adapter (status -P) and a modern
// ZFS's sections.
TEST(Zfs, StatusLinesAreClassifiedByIndentAndName) {
  // level is what parse_zpool_line returns: 0 for the pool and section headings, 1 for a group
  // under them, 2 for a counted device, 3 for a nested group or an entry under one that is not an
  // online path, -1 for any non-table line.
  struct {
    const char *line;
    int level;
    const char *name, *state;
  } cases[] = {
      {"\ttank                      DEGRADED     0     0     0", 0, "tank", "DEGRADED"},
      {"\t  raidz1-0                DEGRADED     0     0     0", 1, "raidz1-0", "DEGRADED"},
      {"\t    /dev/sdb1             ONLINE       0     0     0", 2, "/dev/sdb1", "ONLINE"},
      {"\t    16489706219577480063  UNAVAIL      0     0     0  was /dev/sdd1", 2,
       "16489706219577480063", "UNAVAIL"},
      // a device right under the pool or a section: one indent, no "-"
      {"\t  /dev/sdb1  ONLINE       0     0     0", 2, "/dev/sdb1", "ONLINE"},
      {"\tcache", 0, "cache", ""},
      {"\t  /dev/sde1                ONLINE       0     0     0", 2, "/dev/sde1", "ONLINE"},
      {"\tlogs", 0, "logs", ""},
      {"\t  mirror-1  ONLINE       0     0     0", 1, "mirror-1", "ONLINE"},
      {"\tspecial", 0, "special", ""},
      {"\t  mirror-2                ONLINE       0     0     0", 1, "mirror-2", "ONLINE"},
      {"\t    /dev/nvme0n1p1        ONLINE       0     0     0", 2, "/dev/nvme0n1p1", "ONLINE"},
      {"\tdedup", 0, "dedup", ""},
      // a replacement and a spare in use are nested groups; under them only an online
      // device path counts as a member
      {"\t    replacing-2           DEGRADED     0     0     0", 3, "replacing-2", "DEGRADED"},
      {"\t      9982734412345       UNAVAIL      0     0     0  was /dev/sdd1", 3, "9982734412345",
       "UNAVAIL"},
      {"\t      /dev/sde1           ONLINE       0     0     0  (resilvering)", 2, "/dev/sde1",
       "ONLINE"},
      {"\t    spare-1               DEGRADED     0     0     0", 3, "spare-1", "DEGRADED"},
      {"\t      /dev/sdf1           FAULTED      0     0     0", 3, "/dev/sdf1", "FAULTED"},
      {"\tspares", 0, "spares", ""},
      {"\t  /dev/sdg1               AVAIL", 2, "/dev/sdg1", "AVAIL"},
      {"\t  /dev/sdg1               INUSE     currently in use", 2, "/dev/sdg1", "INUSE"},
      // a device path is never a group, whatever it holds
      {"\t    /dev/mapper/luks-sdb1  ONLINE       0     0     0", 2, "/dev/mapper/luks-sdb1",
       "ONLINE"},
      // not table lines
      {"errors: No known data errors", -1, "", ""},
      {"", -1, "", ""},
      {"\t   tank  ONLINE", -1, "", ""},
      {"\t        /dev/sdb1  ONLINE", -1, "", ""},
  };
  // The indent after the tab sets the depth: no spaces is a heading, two spaces a group or device,
  // four spaces a member, and six spaces is under a nested group. Three or eight spaces fall
  // outside the table and give -1.
  for (const auto &c : cases) {
    // Both start as "x", so the cases that expect "" show the parser clears them even when it
    // returns -1.
    std::string name = "x", state = "x";
    EXPECT_EQ(parse_zpool_line(c.line, &name, &state), c.level) << c.line;
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(state, c.state) << c.line;
  }
}

// Only "resilver in progress" after a "scrub:" or "scan:" label counts. A finished resilver, a
// scrub in progress, and an "action:" hint that quotes the same words all give false.
TEST(Zfs, OnlyARunningResilverIsSeen) {
  struct {
    const char *line;
    bool running;
  } cases[] = {
      {" scrub: resilver in progress for 0h0m, 45.23% done, 0h1m to go", true},
      {"  scan: resilver in progress since Sun Dec 13 15:00:00 2026", true},
      {" scrub: resilver completed after 0h0m with 0 errors on Sun Dec 13 15:00:00 2026", false},
      {"  scan: resilvered 1.2G in 00:00:10 with 0 errors on Sun Dec 13 15:00:00 2026", false},
      {"  scan: scrub in progress since Sun Dec 13 15:00:00 2026", false},
      {"action: Wait for the resilver in progress to complete.", false},
  };
  // Each case is checked on its own line, so the function needs nothing beyond the single line.
  for (const auto &c : cases) EXPECT_EQ(zfs_resilver_line(c.line), c.running) << c.line;
}

// The device list arrives already quoted and with a leading space, which is where the double space
// in the expected commands comes from.
TEST(Zfs, ImportLinesNameEveryDeviceAndARecoveryIsReadOnly) {
  // Each device is given as its own -d option, so zpool looks only at these devices.
  std::string devices = " -d /dev/'sdb1' -d /dev/'sdc1'";
  // The first flag adds "-o autoexpand=on"; the pool keeps -m and -N.
  EXPECT_EQ(zpool_import_command(devices, "123", "tank", true, false),
            "/usr/sbin/zpool import -f -m -N -o autoexpand=on  -d /dev/'sdb1' -d /dev/'sdc1' "
            "'123' 'tank'");
  // Without the flag the command is the same minus the autoexpand option.
  EXPECT_EQ(zpool_import_command(devices, "123", "tank", false, false),
            "/usr/sbin/zpool import -f -m -N  -d /dev/'sdb1' -d /dev/'sdc1' '123' 'tank'");
  // never -m: it would drop a missing log device's acknowledged writes
  EXPECT_EQ(zpool_import_command(devices, "123", "tank", false, true),
            "/usr/sbin/zpool import -f -o readonly=on -N  -d /dev/'sdb1' -d /dev/'sdc1' '123' "
            "'tank'");
  // With no devices nothing is added after -N. A quote inside the guid is written as '\'' so the
  // single-quoted argument stays one word.
  EXPECT_EQ(zpool_import_command("", "1'2", "t", false, false),
            "/usr/sbin/zpool import -f -m -N  '1'\\''2' 't'");
}

// Autotrim is on only for an exact "on"; compression is on for any other non-empty choice except
// "off". An empty choice takes the current value only when it is exactly on or off, so "gzip" or
// an error line gives off.
TEST(Zfs, ChoicesAreOnOrOff) {
  // current stands for what the tools report now; autotrim and compression are the expected
  // results.
  struct {
    const char *choice, *current, *autotrim, *compression;
  } cases[] = {
      {"", "on", "on", "on"},
      {"", "off", "off", "off"},
      {"", "gzip", "off", "off"},
      {"", "lz4", "off", "off"},
      {"", "cannot open 'tank': no such pool", "off", "off"},
      {"on", "off", "on", "on"},
      {"off", "on", "off", "off"},
      {"on; reboot", "", "off", "on"},
      {"gzip", "", "off", "on"},
  };
  // The same choice and current value go to both functions, which shows where their rules differ.
  for (const auto &c : cases) {
    EXPECT_STREQ(zfs_autotrim_choice(c.choice, c.current), c.autotrim) << c.choice;
    EXPECT_STREQ(zfs_compression_choice(c.choice, c.current), c.compression) << c.choice;
  }
}

// A dataset is mounted only with canmount "on" and a mountpoint strictly below the pool's,
// compared by whole path components. "/mnt/tankx" and the pool's own path fail, as does any ".."
// component, while "..hidden" is a plain name and passes.
TEST(Zfs, OnlyDatasetsUnderThePoolsMountPointAreMounted) {
  struct {
    const char *mountpoint, *canmount;
    bool mounted;
  } cases[] = {
      {"/mnt/tank/vm", "on", true},
      {"/mnt/tank/a/b", "on", true},
      {"/mnt/tank/vm", "noauto", false},
      {"/mnt/tank/vm", "off", false},
      {"/etc", "on", false},
      {"/mnt/tankx/vm", "on", false},
      {"/mnt/tank", "on", false},
      {"/mnt/tank/../../etc", "on", false},
      {"/mnt/tank/..", "on", false},
      {"/mnt/tank/..hidden", "on", true},
      {"none", "on", false},
      {"legacy", "on", false},
  };
  // The pool's mount point is fixed as "/mnt/tank" for every case.
  for (const auto &c : cases)
    EXPECT_EQ(zfs_dataset_mountable("/mnt/tank", c.mountpoint, c.canmount), c.mounted)
        << c.mountpoint << " " << c.canmount;
}

// The zpool and zfs the code sees: a listing from a file, every command recorded with a
// status the test chooses, devices prepared without touching any.
struct fake_tools {
  // Path of the file that holds the status text; status_text stores the written file's path here.
  static inline std::string listing;
  // Every line given to run, in call order, including the ones made to fail.
  static inline std::vector<std::string> commands;
  // Slots given to prepare, in call order; tests expect it empty whenever no device should be
  // readied.
  static inline std::vector<int> prepared;
  // Any command beginning with a key returns that key's status instead of 0.
  static inline std::map<std::string, int> failing;  // command prefix -> status
  // The first key, in the map's sorted order, found anywhere in a query's text sets the one-line
  // answer.
  static inline std::map<std::string, std::string> answers;

  // The line is recorded before the failure check, so a refused command still shows in commands.
  // When several prefixes match, the first in map order wins.
  static int run(const std::string &line) {
    commands.push_back(line);
    // Each prefix is compared at the start of the line only.
    for (const auto &[prefix, status] : failing)
      if (line.compare(0, prefix.size(), prefix) == 0) return status;
    // Any command with no matching prefix succeeds.
    return 0;
  }
  // Both arguments are ignored and the file is opened again on each call, so changing listing
  // changes what every later read sees.
  static stream *status(const char *, bool) { return stream_open("%s", listing.c_str()); }
  // No matching key gives "", which tests use to mean that zpool listed nothing.
  static std::string first_line(const std::string &command) {
    // The search is a substring match, so a key needs only to appear somewhere in the command.
    for (const auto &[key, value] : answers)
      if (command.find(key) != std::string::npos) return value;
    return "";
  }
  // Returns the slot's diskNameMapped, so the code under test gets a device name without touching
  // any device.
  static std::string prepare(int slot, int) {
    // Every call is recorded, whatever the slot.
    prepared.push_back(slot);
    return var_text("diskNameMapped.%i", slot);
  }
};

// One slot as lay_out writes it.
struct member {
  const char *mapped;  // diskNameMapped: "" without a device
  const char *status;
  const char *id;  // diskId recorded
};

// Slots below 30 are array disks and 30 to 39 are pool slots, so a test can place a pool, its
// subpools and an array disk side by side.
class ZfsPool : public ::testing::Test {
 protected:
  // The fake_tools members are static and outlive each test, so they are cleared here before any
  // test uses them.
  void SetUp() override {
    // The real directory is saved so TearDown can put it back.
    saved_dir = pools_dir;
    pools_dir = dir.path();
    // The real tool set is saved for the same reason.
    saved_tools = zfs_tools;
    // The four fakes take the places of running a command, reading a status, reading one line and
    // preparing a device.
    zfs_tools = {fake_tools::run, fake_tools::status, fake_tools::first_line, fake_tools::prepare};
    fake_tools::commands.clear();
    fake_tools::prepared.clear();
    fake_tools::failing.clear();
    fake_tools::answers.clear();
    // Disk vars are purged before the idents are set, so no value survives from an earlier test.
    purge_disk_vars(0);
    // Every slot starts named diskN; lay_out renames the pool slots it uses.
    for (int i = 0; i < MAX_ARRAYSZ; i++) put_var("diskIdent.%i=disk%d", i, i);
    put_var("flashDevice=sda");
    // Array slots are 0 to 29, pool slots begin at 30, and lay_out can raise slot_count later.
    slot_count = pool_first = 30;
    pool_count = 10;
    // Flash follows the ten pool slots, at 40.
    flash_first = 40;
  }
  // The globals are restored so other suites see the real tools and directory.
  void TearDown() override {
    pools_dir = saved_dir;
    zfs_tools = saved_tools;
    // add_device appends to the shared device list, so the list is emptied here.
    devices.clear();
    // Purged again so the next test starts clean.
    purge_disk_vars(0);
  }
  // Wraps a table in the header and trailer zpool prints, so the table lines sit between the
  // "\tNAME" line and a blank line.
  void status_text(const std::string &table) {
    // The file is written into the temp dir and its path stored in listing.
    fake_tools::listing =
        dir.write("status",
                  "  pool: tank\n state: ONLINE\n scrub: none requested\nconfig:\n\n"
                  "\tNAME        STATE     READ WRITE CKSUM\n" +
                      table + "\nerrors: No known data errors\n");
  }
  // A (sub)pool at `base` with its members, as a start leaves it.
  void lay_out(int base, const char *ident, const char *profile, int width, int groups,
               const std::vector<member> &members) {
    // The base slot takes the ident; the other members below are named from it.
    put_var("diskIdent.%i=%s", base, ident);
    // Profile, width and groups are stored on the base slot only.
    put_var("diskFsProfile.%i=%s", base, profile);
    put_var("diskFsWidth.%i=%d", base, width);
    put_var("diskFsGroups.%i=%d", base, groups);
    // diskSlots records the member count, e.g. 3 for the three members of a raidz1.
    put_var("diskSlots.%i=%zu", base, members.size());
    // Members fill consecutive slots from base.
    for (size_t i = 0; i < members.size(); i++) {
      int s = base + static_cast<int>(i);
      // Members after the first are named ident plus their 1-based place, so "tank" at 30 gives
      // "tank2" at 31 and "tank3" at 32.
      if (i) put_var("diskIdent.%i=%s%zu", s, ident, i + 1);
      // "" here stands for a slot with no device.
      put_var("diskNameMapped.%i=%s", s, members[i].mapped);
      put_var("rdevStatus.%i=%s", s, members[i].status);
      put_var("diskId.%i=%s", s, members[i].id);
      // Each member starts with diskIdSlot "-".
      put_var("diskIdSlot.%i=-", s);
      // rdevId is "ID_" plus the mapped name; a replacement later records this as the slot's
      // diskId.
      put_var("rdevId.%i=ID_%s", s, members[i].mapped);
      // Every member gets a size of 1000.
      put_var("rdevSize.%i=1000", s);
    }
    // slot_count grows to cover the last member and never shrinks; four members at 30 raise it to
    // 34.
    slot_count = std::max(slot_count, base + static_cast<int>(members.size()));
  }
  // A present device with this name and id; a recovery takes the ids it writes from these, such as
  // WDC_sdb.
  void add_device(const char *name, const char *id) {
    device d;
    d.name = name;
    d.id = id;
    d.presence = device_present;
    // Appended to the shared device list, which TearDown empties.
    devices.push_back(d);
  }
  // Reads pools_dir/name.cfg in binary so the "\r\n" line ends survive for exact comparison.
  std::string file_text(const std::string &name) {
    std::ifstream f(dir.file(name + ".cfg"), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    // The whole file comes back as one string.
    return text.str();
  }
  // process_subpool_zfs over the listing from its first section on.
  int process(int slot, const char *kind) {
    // Opens the same listing the fake status tool serves.
    unique_stream s(stream_open("%s", fake_tools::listing.c_str()));
    // Skips to the "\tNAME" column header. Without one the loop stops at end of stream.
    while (stream_getline(s.get()) >= 0)
      if (std::string(s.get()->line).rfind("\tNAME", 0) == 0) break;
    // Consumes the pool's own line, so process_subpool_zfs starts at the first line under the
    // pool.
    stream_getline(s.get());  // the pool's line
    // The pool name is fixed as "tank".
    return process_subpool_zfs(slot, "tank", 0, s.get(), kind);
  }
  using strings = std::vector<std::string>;
  // Temp dir that stands in for pools_dir and holds the status files.
  temp_dir dir;
  // pools_dir as it was before SetUp.
  std::string saved_dir;
  // zfs_tools as it was before SetUp.
  zfs_tool_set saved_tools{};
};

TEST_F(ZfsPool, VerifyRefusesSparesSeveralDevicesOnAnArrayDiskAndMisplacedDevices) {
  // result is what verify_devices_zfs returns. On acceptance it is the member count, where a
  // device listed only by a number still counts (3 for the raidz1 here, 1 for the array disk); on
  // refusal it is 0.
  struct {
    // Slot 30 is the pool; slot 3 is an array disk.
    int slot;
    const char *table;
    int result;
    // The log line the refusal must write.
    const char *refusal;  // nullptr: accepted
  } cases[] = {
      {30,
       "\ttank        ONLINE       0     0     0\n"
       "\t  raidz1-0  ONLINE       0     0     0\n"
       "\t    /dev/sdb1  ONLINE       0     0     0\n"
       "\t    /dev/sdc1  ONLINE       0     0     0\n"
       "\t    4455667788  UNAVAIL      0     0     0  was /dev/sdd1\n",
       3, nullptr},
      {30,
       "\ttank        ONLINE       0     0     0\n"
       "\t  mirror-0  ONLINE       0     0     0\n"
       "\t    /dev/sdb1  ONLINE       0     0     0\n"
       "\t    /dev/sdc1  ONLINE       0     0     0\n"
       "\tspares\n"
       "\t  /dev/sdd1  AVAIL\n",
       0, "tank: zfs spares not supported"},
      {30,
       "\ttank        DEGRADED     0     0     0\n"
       "\t  mirror-0  DEGRADED     0     0     0\n"
       "\t    spare-0  DEGRADED     0     0     0\n"
       "\t      /dev/sdb1  ONLINE       0     0     0\n"
       "\t      /dev/sdc1  ONLINE       0     0     0\n",
       0, "tank: zfs spares not supported"},
      {30,
       "\ttank        ONLINE       0     0     0\n"
       "\t  mirror-0  ONLINE       0     0     0\n"
       "\t    /dev/sdb1  ONLINE       0     0     0\n"
       "\t    /dev/sdx1  ONLINE       0     0     0\n",
       0, "tank: cannot import with misplaced devices"},
      {3,
       "\ttank        ONLINE       0     0     0\n"
       "\t  mirror-0  ONLINE       0     0     0\n"
       "\t    /dev/md3p1  ONLINE       0     0     0\n"
       "\t    /dev/sdx1  ONLINE       0     0     0\n",
       0, "tank: cannot import mulitple devices"},
      {3,
       "\ttank        ONLINE       0     0     0\n"
       "\t  /dev/md3p1  ONLINE       0     0     0\n",
       1, nullptr},
      // a pool whose own name begins like a spares section
      {3,
       "\tspareroom   ONLINE       0     0     0\n"
       "\t  /dev/md3p1  ONLINE       0     0     0\n",
       1, nullptr},
  };
  // The pool has three slots and the third has no device, matching the member zpool lists only by
  // number.
  lay_out(30, "tank", "raidz1", 3, 1,
          {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}, {"", "DISK_NP_DSBL", ""}});
  // Slot 3 is an array disk whose device is md3p1, so /dev/md3p1 is its own device. Another device
  // beside it is refused, while a pool named "spareroom" is not taken for a spares section.
  put_var("diskNameMapped.3=md3p1");
  // Each case gets its own log capture and listing.
  for (const auto &c : cases) {
    log_capture log;
    status_text(c.table);
    // The expected member count is 1 for the array disk and 3 for the pool.
    EXPECT_EQ(verify_devices_zfs(c.slot, "tank", c.slot == 3 ? 1 : 3), c.result) << c.table;
    // only a misplaced device gives the mount its reason for the owner
    bool misplaced =
        c.refusal && std::string(c.refusal) == "tank: cannot import with misplaced devices";
    // The reason is kept only for a misplaced device; every other case must leave none to take.
    EXPECT_EQ(!take_misplaced_reason(c.slot).empty(), misplaced) << c.table;
    // The refusal has only to be somewhere in the info lines.
    auto lines = log.at(LOG_INFO);
    if (c.refusal) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.refusal), lines.end()) << c.table;
    }
  }
  // The misplaced case is run again alone, to check its log lines and their order.
  log_capture log;
  status_text(cases[3].table);
  verify_devices_zfs(30, "tank", 3);
  // the listing is logged too, line by line
  strings said;
  for (const std::string &line : log.at(LOG_INFO))
    if (line.rfind("tank: ", 0) == 0) said.push_back(line);
  EXPECT_EQ(said, (strings{"tank: zfs verify devices", "tank: import: misplaced device: /dev/sdx1",
                           "tank: cannot import with misplaced devices"}));
  // the reason names the device, tells the owner what to do, and keeps Format away
  std::string reason = take_misplaced_reason(30);
  EXPECT_EQ(reason,
            "misplaced devices: sdx1 outside the pool's slots hold its file system (a member it "
            "gave up, plugged in again): unplug them, or erase them to use them elsewhere");
  // Even behind the "Unmountable: " prefix a volume status shows, this reason is not offered for
  // Format.
  EXPECT_FALSE(offered_for_format(("Unmountable: " + reason).c_str()));
  // Taking the reason clears it.
  EXPECT_EQ(take_misplaced_reason(30), "");  // taken once
}

// A pool whose file was lost, created again over the same disks: its files are written
// from what zpool lists, a raidz1 of three and a cache device.
TEST_F(ZfsPool, ARecoveryRewritesThePoolAndSubpoolFilesFromTheDevices) {
  // Four present devices with ids; the slots are DISK_NEW with no stored id, so the ids can come
  // only from the devices.
  for (const char *n : {"sdb", "sdc", "sdd", "sde"})
    add_device(n, (std::string("WDC_") + n).c_str());
  // The four slots have no profile, width or groups yet; the recovery fills them in.
  lay_out(30, "tank", "", 0, 0,
          {{"sdb1", "DISK_NEW", ""},
           {"sdc1", "DISK_NEW", ""},
           {"sdd1", "DISK_NEW", ""},
           {"sde1", "DISK_NEW", ""}});
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  raidz1-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\t    /dev/sdd1  ONLINE       0     0     0\n"
      "\tcache\n"
      "\t  /dev/sde1    ONLINE       0     0     0\n");
  // Returns 4, one for each listed device, cache included. The commands show a read-only import
  // naming each slot's device, followed by an export.
  EXPECT_EQ(recover_pool_zfs(30, "tank", "1234567"), 4);
  EXPECT_EQ(fake_tools::commands,
            (strings{"/usr/sbin/zpool import -f -o readonly=on -N  -d /dev/'sdb1' -d /dev/'sdc1' "
                     "-d /dev/'sdd1' -d /dev/'sde1' '1234567' 'tank'",
                     "/usr/sbin/zpool export 'tank'"}));
  std::string pool = file_text("tank");
  // The pool file uses "\r\n" line ends and no suffix for its first slot, then .1 and .2; profile
  // raidz1, width 3 and groups 1 come from the listing.
  for (const char *line : {"diskUUID=\"1234567\"\r\n",
                           "diskFsProfile=\"raidz1\"\r\ndiskFsWidth=\"3\"\r\n"
                           "diskFsGroups=\"1\"\r\n",
                           "diskId=\"WDC_sdb\"\r\ndiskIdSlot=\"-\"\r\n", "diskId.1=\"WDC_sdc\"\r\n",
                           "diskId.2=\"WDC_sdd\"\r\n"})
    EXPECT_NE(pool.find(line), std::string::npos) << line << " in\n" << pool;
  // The cache device is not written into the pool's own file.
  EXPECT_EQ(pool.find("diskId.3"), std::string::npos) << pool;
  // The cache section gets its own subpool file, with one member.
  EXPECT_EQ(file_text("tank~cache"),
            "diskFsProfile=\"\"\r\ndiskFsWidth=\"1\"\r\ndiskFsGroups=\"1\"\r\n"
            "diskSpindownDelay=\"-1\"\r\ndiskSpinupGroup=\"\"\r\ndiskId=\"WDC_sde\"\r\n"
            "diskIdSlot=\"-\"\r\ndiskSize=\"0\"\r\n");
  // The fourth slot, 30 plus 3, is renamed to the cache subpool.
  EXPECT_EQ(var_text("diskIdent.33"), "tank~cache");
}

// A listing with more members than the pool has slots writes only the pool's own.
TEST_F(ZfsPool, ARecoveryWritesNoSlotBeyondThePools) {
  // Only three devices exist, one for each listed member.
  for (const char *n : {"sdb", "sdc", "sdd"}) add_device(n, (std::string("WDC_") + n).c_str());
  // The two-slot pool at 30 is followed directly by another pool at 32.
  lay_out(30, "tank", "", 0, 0, {{"sdb1", "DISK_NEW", ""}, {"sdc1", "DISK_NEW", ""}});
  // Slot 32 already belongs to "next"; its id must not change.
  lay_out(32, "next", "", 1, 1, {{"sdd1", "DISK_OK", "WDC_next"}});
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  mirror-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\t    /dev/sdd1  ONLINE       0     0     0\n");
  log_capture cap;
  // Fills diskIds from the listing for the pool's own slots only.
  assign_devices_zfs(30, "tank", "1234567");
  // Each of the pool's two slots takes the id of its listed device.
  EXPECT_EQ(var_text("diskId.30"), "WDC_sdb");
  EXPECT_EQ(var_text("diskId.31"), "WDC_sdc");
  // The third listed member spills into no slot: "next" keeps its id and ident.
  EXPECT_EQ(var_text("diskId.32"), "WDC_next");
  EXPECT_EQ(var_text("diskIdent.32"), "next");
  // The pool's slot count stays at 2.
  EXPECT_EQ(var_text("diskSlots.30"), "2");
  // The overflow is logged once, with the pool's slot count.
  EXPECT_NE(std::find(cap.at(LOG_INFO).begin(), cap.at(LOG_INFO).end(),
                      "tank: zfs lists more devices than its 2 slots"),
            cap.at(LOG_INFO).end());
}

// A stored profile or guid of the wrong form is refused where it is used: one line, no
// command, no device readied.
TEST_F(ZfsPool, AStoredValueOfTheWrongFormRunsNoCommand) {
  // A one-slot pool is enough to reach the guid check.
  lay_out(30, "tank", "", 1, 1, {{"sdb1", "DISK_OK", "WDC_sdb"}});
  // None of these is all digits, so each is refused; the empty guid is among them.
  for (const char *guid : {"1 -FXn", "-FXn", "", "5f0c7a2e-1c1b"}) {
    log_capture cap;
    put_var("diskUUID.30=%s", guid);
    // -1 with nothing run.
    EXPECT_EQ(zpool_import(30, "tank", guid, 1), -1) << guid;
    // Exactly one log line per guid.
    EXPECT_EQ(cap.at(LOG_INFO), (strings{"tank: invalid guid: " + std::string(guid)}));
  }
  // a mirror with a third slot whose stored profile is a shell command
  lay_out(30, "tank", "$(id>/root/PWNED)mirror", 2, 1,
          {{"sdb1", "DISK_OK", "WDC_sdb"},
           {"sdc1", "DISK_OK", "WDC_sdc"},
           {"sdd1", "DISK_NEW", ""},
           {"sde1", "DISK_NEW", ""}});
  // A mirror of two in the listing, with two new slots that would otherwise be attached.
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  mirror-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n");
  log_capture cap;
  // Processing stops at the profile check, before any tool runs or any device is readied.
  process(30, "");
  // No command ran.
  EXPECT_EQ(fake_tools::commands, strings{});
  // No device was prepared.
  EXPECT_EQ(fake_tools::prepared, std::vector<int>{});
  EXPECT_NE(std::find(cap.at(LOG_INFO).begin(), cap.at(LOG_INFO).end(),
                      "tank: invalid profile: $(id>/root/PWNED)mirror"),
            cap.at(LOG_INFO).end());
}

// Two new slots; every import is made to fail.
TEST_F(ZfsPool, ARecoveryThatCannotImportChangesNothing) {
  lay_out(30, "tank", "", 0, 0, {{"sdb1", "DISK_NEW", ""}, {"sdc1", "DISK_NEW", ""}});
  // Any command starting with the import prefix returns 1.
  fake_tools::failing["/usr/sbin/zpool import"] = 1;
  // A failed import gives 0.
  EXPECT_EQ(recover_pool_zfs(30, "tank", "99"), 0);
  // Only the import ran: no export follows it.
  EXPECT_EQ(fake_tools::commands.size(), 1u);
  // No pool file is written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tank.cfg")));
}

// The first member of a 2-way mirror died: the start gave it up ("remove", width 1). Its
// listing is detached; the survivor, listed, is never prepared as a new member.
TEST_F(ZfsPool, ADetachedMemberNeverMakesTheSurvivorANewDevice) {
  // The dead first member shows only by its number.
  status_text(
      "\ttank          DEGRADED     0     0     0\n"
      "\t  mirror-0    DEGRADED     0     0     0\n"
      "\t    16489706219577480063  UNAVAIL      0     0     0  was /dev/sdb1\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n");
  // Both layouts must behave the same: as the start left it (two slots, the first missing with
  // diskId "remove") and as reloaded (one slot holding the survivor).
  for (bool reloaded : {false, true}) {
    SCOPED_TRACE(reloaded ? "reloaded" : "as started");
    // Each pass starts with no recorded commands.
    fake_tools::commands.clear();
    // The pool slots are purged and slot_count reset so the second layout does not inherit the
    // first.
    purge_disk_vars(30);
    slot_count = 30;
    if (reloaded)
      lay_out(30, "tank", "mirror", 1, 1, {{"sdc1", "DISK_OK", "C"}});
    else
      lay_out(30, "tank", "mirror", 1, 1,
              {{"", "DISK_NP_MISSING", "remove"}, {"sdc1", "DISK_OK", "C"}});
    // -1 with the detach as the only command: the listed number is detached.
    EXPECT_EQ(process(30, ""), -1);
    EXPECT_EQ(fake_tools::commands,
              (strings{"/usr/sbin/zpool detach 'tank' '16489706219577480063'"}));
    // The survivor is not prepared as a new member.
    EXPECT_TRUE(fake_tools::prepared.empty());
    // Width stays 1.
    EXPECT_EQ(var_text("diskFsWidth.30"), "1");
  }
}

// Two listed mirror members and a third slot holding a device.
TEST_F(ZfsPool, AThirdMirrorSlotIsAttachedToTheFirstOnlineDevice) {
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  mirror-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n");
  lay_out(30, "tank", "mirror", 2, 1,
          {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}, {"sdd1", "DISK_OK", "D"}});
  // The first pass has the attach refused.
  fake_tools::failing["/usr/sbin/zpool attach"] = 1;
  process(30, "");
  // refused: the shape stays as zpool has it
  EXPECT_EQ(var_text("diskFsWidth.30"), "2");
  EXPECT_NE(file_text("tank").find("diskFsWidth=\"2\""), std::string::npos);
  fake_tools::failing.clear();
  fake_tools::commands.clear();
  log_capture log;
  // The second pass has the attach succeed.
  process(30, "");
  // The new device is attached to sdb1, the first online device in the listing.
  EXPECT_EQ(fake_tools::commands,
            (strings{"/usr/sbin/zpool attach -f 'tank' /dev/'sdb1' /dev/'sdd1'"}));
  // Width becomes 3, in the var and in the file.
  EXPECT_EQ(var_text("diskFsWidth.30"), "3");
  EXPECT_EQ(var_text("diskFsProfile.30"), "mirror");
  EXPECT_NE(file_text("tank").find("diskFsWidth=\"3\""), std::string::npos);
  auto lines = log.at(LOG_INFO);
  // The last log line states the resulting shape.
  EXPECT_EQ(lines.back(), "tank subpool: root profile: mirror width: 3 groups: 1");
}

// Three listed raidz1 members and six slots.
TEST_F(ZfsPool, ThreeNewSlotsOfARaidzAreAddedAsOneGroup) {
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  raidz1-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\t    /dev/sdd1  ONLINE       0     0     0\n");
  // The three slots beyond the listed ones are new to zpool.
  lay_out(30, "tank", "raidz1", 3, 1,
          {{"sdb1", "DISK_OK", "B"},
           {"sdc1", "DISK_OK", "C"},
           {"sdd1", "DISK_OK", "D"},
           {"sde1", "DISK_OK", "E"},
           {"sdf1", "DISK_OK", "F"},
           {"sdg1", "DISK_OK", "G"}});
  // The first pass has the add refused.
  fake_tools::failing["/usr/sbin/zpool add"] = 1;
  process(30, "");
  // Groups stays 1.
  EXPECT_EQ(var_text("diskFsGroups.30"), "1");
  fake_tools::failing.clear();
  fake_tools::commands.clear();
  // Second pass, with the add succeeding.
  process(30, "");
  // The three new slots go in one add as a raidz1 group.
  EXPECT_EQ(fake_tools::commands,
            (strings{"/usr/sbin/zpool add -f 'tank'  raidz1 /dev/'sde1' /dev/'sdf1' "
                     "/dev/'sdg1' "}));
  // Groups rises to 2.
  EXPECT_EQ(var_text("diskFsGroups.30"), "2");
}

// The third member shows only by its number.
TEST_F(ZfsPool, AMissingMemberIsReplacedByTheNewDeviceInItsSlot) {
  status_text(
      "\ttank          DEGRADED     0     0     0\n"
      "\t  raidz1-0    DEGRADED     0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\t    4455667788  UNAVAIL      0     0     0  was /dev/sdd1\n");
  // The third slot holds a new device in place of the missing member.
  lay_out(30, "tank", "raidz1", 3, 1,
          {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}, {"sde1", "DISK_DSBL_NEW", ""}});
  // The first pass has the replace refused.
  fake_tools::failing["/usr/sbin/zpool replace"] = 1;
  process(30, "");
  // refused: the new device is not the member yet, so the next start tries again
  EXPECT_EQ(var_text("diskId.32"), "");
  EXPECT_EQ(var_text("rdevStatus.32"), "DISK_DSBL_NEW");
  fake_tools::failing.clear();
  fake_tools::commands.clear();
  // Second pass, with the replace succeeding.
  process(30, "");
  // The replace names the missing member by its number and the new device by path, with ashift=12.
  EXPECT_EQ(fake_tools::commands,
            (strings{"/usr/sbin/zpool replace -f -o ashift=12 'tank' '4455667788' /dev/'sde1'"}));
  // The slot takes its rdevId as diskId and becomes DISK_OK.
  EXPECT_EQ(var_text("diskId.32"), "ID_sde1");
  EXPECT_EQ(var_text("rdevStatus.32"), "DISK_OK");
  // The pool file records the new id under the slot's .2 suffix.
  EXPECT_NE(file_text("tank").find("diskId.2=\"ID_sde1\""), std::string::npos);
}

TEST_F(ZfsPool, AMissingCacheDeviceIsRemovedAndTheNewOneAddedNeverReplaced) {
  // The listed cache device is unavailable.
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  /dev/sdb1   ONLINE       0     0     0\n"
      "\tcache\n"
      "\t  /dev/sdx1   UNAVAIL      0     0     0  cannot open\n");
  lay_out(30, "tank", "", 1, 1, {{"sdb1", "DISK_OK", "B"}});
  // The configured cache subpool at 31 holds a new device.
  lay_out(31, "tank~cache", "", 1, 1, {{"sdc1", "DISK_DSBL_NEW", ""}});
  put_var("diskFsType.30=zfs");
  // The whole pool is processed, its sections included.
  process_pool_zfs(30, "tank", 0);
  // The old cache device is removed by path and the new one added; no replace is run.
  EXPECT_EQ(fake_tools::commands, (strings{"/usr/sbin/zpool remove 'tank' '/dev/sdx1'",
                                           "/usr/sbin/zpool add -f 'tank' cache /dev/'sdc1'"}));
}

TEST_F(ZfsPool, ConfiguredSubpoolsAreAddedAfterTheSectionsAndOthersRemoved) {
  // A logs section is listed.
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  mirror-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\tlogs\n"
      "\t  /dev/sdd1   ONLINE       0     0     0\n");
  // The pool's own two slots.
  lay_out(30, "tank", "mirror", 2, 1, {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}});
  // A cache subpool is configured with groups 0.
  lay_out(32, "tank~cache", "", 1, 0, {{"sde1", "DISK_OK", "E"}});
  log_capture log;
  // The unconfigured logs device is removed first, then the configured cache is added.
  process_pool_zfs(30, "tank", 0);
  EXPECT_EQ(fake_tools::commands, (strings{"/usr/sbin/zpool remove 'tank' '/dev/sdd1'",
                                           "/usr/sbin/zpool add -f 'tank' cache  /dev/'sde1' "}));
  // The cache's groups becomes 1, in the var and in its file.
  EXPECT_EQ(var_text("diskFsGroups.32"), "1");
  EXPECT_NE(file_text("tank~cache").find("diskFsGroups=\"1\""), std::string::npos);
  // The removed logs section gets no subpool file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tank~logs.cfg")));
  // The log reports the new cache subpool's shape.
  auto lines = log.at(LOG_INFO);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tank subpool: cache profile: stripe width: 1 groups: 1"),
            lines.end());
}

// zpool refuses to remove a top-level special group: the section is kept as a subpool file
// so its devices are in the pool's slots at the next start.
TEST_F(ZfsPool, ASectionZpoolWillNotRemoveStaysConfigured) {
  // Devices for the special members, so their ids can be written.
  add_device("sdd", "WDC_sdd");
  add_device("sde", "WDC_sde");
  // The special section is a mirror group with two devices.
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  raidz1-0    ONLINE       0     0     0\n"
      "\t    /dev/sdb1  ONLINE       0     0     0\n"
      "\t    /dev/sdc1  ONLINE       0     0     0\n"
      "\t    /dev/sdf1  ONLINE       0     0     0\n"
      "\tspecial\n"
      "\t  mirror-1    ONLINE       0     0     0\n"
      "\t    /dev/sdd1  ONLINE       0     0     0\n"
      "\t    /dev/sde1  ONLINE       0     0     0\n");
  // Only the raidz1 is configured.
  lay_out(30, "tank", "raidz1", 3, 1,
          {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}, {"sdf1", "DISK_OK", "F"}});
  // Every remove is made to fail.
  fake_tools::failing["/usr/sbin/zpool remove"] = 1;
  // One run of the whole pool.
  process_pool_zfs(30, "tank", 0);
  // The group is tried first, then each of its devices.
  EXPECT_EQ(fake_tools::commands, (strings{"/usr/sbin/zpool remove 'tank' 'mirror-1'",
                                           "/usr/sbin/zpool remove 'tank' '/dev/sdd1'",
                                           "/usr/sbin/zpool remove 'tank' '/dev/sde1'"}));
  // The section is kept as a subpool file, with the ids of its devices.
  EXPECT_EQ(file_text("tank~special"),
            "diskFsProfile=\"mirror\"\r\ndiskFsWidth=\"2\"\r\ndiskFsGroups=\"1\"\r\n"
            "diskSpindownDelay=\"-1\"\r\ndiskSpinupGroup=\"\"\r\ndiskId=\"WDC_sdd\"\r\n"
            "diskIdSlot=\"-\"\r\ndiskSize=\"0\"\r\ndiskId.1=\"WDC_sde\"\r\n"
            "diskIdSlot.1=\"-\"\r\ndiskSize.1=\"0\"\r\n");
  // removed: nothing is kept
  std::filesystem::remove(dir.file("tank~special.cfg"));
  // Removes now succeed.
  fake_tools::failing.clear();
  process_pool_zfs(30, "tank", 0);
  // With the section removed, no file is written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tank~special.cfg")));
}

// A pool with one device.
TEST_F(ZfsPool, SparesAreNeverAdded) {
  status_text(
      "\ttank          ONLINE       0     0     0\n"
      "\t  /dev/sdb1   ONLINE       0     0     0\n");
  lay_out(30, "tank", "", 1, 1, {{"sdb1", "DISK_OK", "B"}});
  // A spares subpool is configured.
  lay_out(31, "tank~spares", "", 1, 0, {{"sdc1", "DISK_OK", "C"}});
  log_capture log;
  // One run of the whole pool.
  process_pool_zfs(30, "tank", 0);
  // Nothing ran and nothing was prepared.
  EXPECT_TRUE(fake_tools::commands.empty());
  EXPECT_TRUE(fake_tools::prepared.empty());
  auto lines = log.at(LOG_INFO);
  // The refusal is logged.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tank: zfs spares not supported"), lines.end());
}

// A one-device pool at 30.
TEST_F(ZfsPool, CompressionAndAutotrimAreSetOnOrOff) {
  lay_out(30, "tank", "", 1, 1, {{"sdb1", "DISK_OK", "B"}});
  // Both settings start empty.
  put_var("diskCompression.30=");
  put_var("diskAutotrim.30=");
  // The tools report gzip compression and autotrim on.
  fake_tools::answers["compression"] = "gzip";
  fake_tools::answers["autotrim"] = "on";
  // Each property is set once.
  set_compression_zfs(30, "tank");
  set_autotrim_zfs(30, "tank");
  // Empty settings take the current values, and gzip is taken as off.
  EXPECT_EQ(var_text("diskCompression.30"), "off");
  EXPECT_EQ(var_text("diskAutotrim.30"), "on");
  // posted values reach the tools as on or off only
  put_var("diskCompression.30=lz4; reboot");
  put_var("diskAutotrim.30=yes");
  // The same two calls again.
  set_compression_zfs(30, "tank");
  set_autotrim_zfs(30, "tank");
  // Compression becomes on and autotrim off.
  EXPECT_EQ(var_text("diskCompression.30"), "on");
  EXPECT_EQ(var_text("diskAutotrim.30"), "off");
  // an array disk never trims
  put_var("diskNameMapped.3=md3p1");
  // Autotrim is asked for on the array disk.
  put_var("diskAutotrim.3=on");
  // The call is named for the array disk.
  set_autotrim_zfs(3, "disk3");
  // An array disk's autotrim is set to off.
  EXPECT_EQ(var_text("diskAutotrim.3"), "off");
  // Compression is set through zfs and autotrim through zpool.
  EXPECT_EQ(
      fake_tools::commands,
      (strings{"/usr/sbin/zfs set compression=off 'tank'", "/usr/sbin/zpool set autotrim=on 'tank'",
               "/usr/sbin/zfs set compression=on 'tank'", "/usr/sbin/zpool set autotrim=off 'tank'",
               "/usr/sbin/zpool set autotrim=off 'disk3'"}));
}

// A listing without any scan line is not resilvering.
TEST_F(ZfsPool, AResilverInTheListingIsSeen) {
  // One pool line only.
  status_text("\ttank ONLINE 0 0 0\n");
  // zpool_resilvering reads the listing through the status tool.
  EXPECT_FALSE(zpool_resilvering("tank"));
  // The listing is rewritten with a resilver in progress.
  fake_tools::listing = dir.write(
      "resilvering",
      "  pool: tank\n state: DEGRADED\n scrub: resilver in progress for 0h0m, 12.50% done\n"
      "config:\n\n\tNAME STATE READ WRITE CKSUM\n\ttank DEGRADED 0 0 0\n");
  // The new listing is seen.
  EXPECT_TRUE(zpool_resilvering("tank"));
}

// A one-slot pool at 30.
TEST_F(ZfsPool, APoolWithSparesIsNeverFormatted) {
  // Its one slot is new.
  lay_out(30, "tank", "", 1, 0, {{"sdb1", "DISK_NEW", ""}});
  // The spares subpool holds a new device.
  lay_out(31, "tank~spares", "", 1, 0, {{"sdc1", "DISK_NEW", ""}});
  // The pool is zfs.
  put_var("diskFsType.30=zfs");
  log_capture log;
  // Format returns -1.
  EXPECT_EQ(mkfs_disk(30), -1);
  // The refusal is logged.
  auto lines = log.at(LOG_INFO);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tank: zfs spares not supported"), lines.end());
  // refused before any device was prepared or any tool ran
  for (const std::string &line : lines) EXPECT_EQ(line.find("shcmd"), std::string::npos) << line;
}

// A mount that failed and an export that failed after it leave the pool imported, and
// Format offered: Format asks zpool first.
TEST_F(ZfsPool, OnlyAZfsVolumeWhosePoolIsImportedCountsAsImported) {
  // A one-slot pool at 30.
  lay_out(30, "tank", "", 1, 0, {{"sdb1", "DISK_OK", "B"}});
  // type is diskFsType; listed is what zpool list answers.
  struct {
    // An empty listed stands for zpool naming nothing.
    const char *type, *listed;
    bool imported;
  } cases[] = {
      {"zfs", "tank", true},  {"luks:zfs", "tank", true}, {"zfs", "", false},
      {"zfs", "tan", false},  {"btrfs", "tank", false},
  };
  // Each case sets the type and the answer afresh.
  for (const auto &c : cases) {
    // Only zfs, plain or under luks, can count as imported.
    put_var("diskFsType.30=%s", c.type);
    // Answers from the previous case are cleared.
    fake_tools::answers.clear();
    // The key is the query's text, so the answer reaches only that exact zpool list query.
    if (*c.listed) fake_tools::answers["exec /usr/sbin/zpool list -H -o name 'tank'"] = c.listed;
    // The answer must equal the pool name exactly, so "tan" fails.
    EXPECT_EQ(zfs_volume_imported(30), c.imported) << c.type << " " << c.listed;
  }
}

// The refresh never shows a resilvering pool green, whatever its device count.
TEST_F(ZfsPool, AResilveringPoolIsYellowUntilTheResilverEnds) {
  // No invalid array disks and an empty mask.
  put_var("mdNumInvalid=0");
  put_var("slot_mask=0");
  // Three devices, which would otherwise count as protected.
  lay_out(30, "tank", "raidz1", 3, 1,
          {{"sdb1", "DISK_OK", "B"}, {"sdc1", "DISK_OK", "C"}, {"sde1", "DISK_OK", "E"}});
  // The pool is zfs and mounted.
  put_var("diskFsType.30=zfs");
  put_var("diskFsStatus.30=Mounted");
  // The volume has three devices.
  put_var("diskNumDevices.30=3");
  // The log capture keeps the refresh's output out of the test log.
  log_capture log;  // no zfs to measure here: zeros
  // The listing shows a resilver in progress.
  fake_tools::listing = dir.write(
      "resilvering",
      "  pool: tank\n state: ONLINE\n scan: resilver in progress since Sun Dec 13 15:00:00 "
      "2026\nconfig:\n\n\tNAME STATE READ WRITE CKSUM\n\ttank ONLINE 0 0 0\n");
  // The mount table lists the pool at its mount point, so it counts as mounted.
  const std::string mounts = "tank /mnt/tank fuse rw 0 0\n";
  // The first refresh runs during the resilver.
  get_filesystem_status_in(mounts);
  // During the resilver the pool is shown yellow.
  EXPECT_EQ(var_text("diskFsColor.30"), "yellow-on");
  // The listing is replaced with one showing no resilver.
  status_text("\ttank ONLINE 0 0 0\n");
  // The refresh runs again.
  get_filesystem_status_in(mounts);
  // Once the resilver has ended, the same pool is green.
  EXPECT_EQ(var_text("diskFsColor.30"), "green-on");
}

}  // namespace
