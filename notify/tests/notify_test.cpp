// orvan-notify's logic on tables of states: the rules, the engine's one-alert-per-condition
// and hold-off, the GUI's list, the settings and the renderings, the spool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "deliver.h"
#include "engine.h"
#include "ini.h"
#include "rules.h"
#include "settings.h"
#include "smart.h"
#include "spool.h"

using namespace notify;

namespace {

const char *const default_smart =
    "=== START OF READ SMART DATA SECTION ===\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
    "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       %d\n"
    "  9 Power_On_Hours          0x0032   097   097   000    Old_age   Always       -       2817\n"
    "194 Temperature_Celsius     0x0022   035   050   000    Old_age   Always       -       %d\n";

std::string smart_text(int realloc, int temp) {
  char buf[1024];
  snprintf(buf, sizeof buf, default_smart, realloc, temp);
  return buf;
}

const char *const started_var = "NAME=\"tower\"\nmdState=\"STARTED\"\nfsState=\"Started\"\nsbSynced=\"900\"\n"
                                "sbSynced2=\"0\"\nsbSyncErrs=\"0\"\nsbSyncExit=\"0\"\nmdResyncSize=\"1000000\"\n"
                                "mdResyncAction=\"check P\"\n";

std::string disk_section(const char *name, int idx, const char *status, const char *extra = "") {
  return std::string("[\"") + name + "\"]\nidx=\"" + std::to_string(idx) + "\"\nname=\"" + name + "\"\nid=\"WDC_" +
         name + "\"\nstatus=\"" + status + "\"\ntype=\"" + (idx == 0 ? "Parity" : idx < 30 ? "Data" : "Cache") +
         "\"\nfsStatus=\"Mounted\"\nfsSize=\"1000\"\nfsUsed=\"100\"\n" + extra;
}

snapshot snap(const std::string &var, const std::string &disks) {
  snapshot s;
  s.valid = true;
  s.var = parse_flat(var);
  s.disks = parse_sections(disks);
  return s;
}

struct expected {
  std::string key;  // "" for a one-off
  level lvl;
  std::string subject;
};

}  // namespace

TEST(Rules, FindingsFromBeforeAndNowStates) {
  const std::string ok1 = disk_section("disk1", 1, "DISK_OK");
  struct tcase {
    const char *name;
    snapshot before, now;
    std::vector<expected> want;
  };
  std::vector<tcase> cases;
  auto add = [&](const char *name, snapshot b, snapshot n, std::vector<expected> w) {
    cases.push_back({name, std::move(b), std::move(n), std::move(w)});
  };
  snapshot base = snap(started_var, ok1);

  add("a data disk disabled", base, snap(started_var, disk_section("disk1", 1, "DISK_DSBL")),
      {{"disk-out:disk1", level::warning, "disk1 (WDC_disk1) disabled"}});
  add("disabled and gone", base, snap(started_var, disk_section("disk1", 1, "DISK_NP_DSBL")),
      {{"disk-out:disk1", level::warning, "disk1 (WDC_disk1) disabled and missing"}});
  add("a new disk in an array slot", base, snap(started_var, disk_section("disk1", 1, "DISK_NEW")),
      {{"disk-new:disk1", level::notice, "disk1 (WDC_disk1) new disk in the slot"}});
  add("a pool's new member or empty slot is no fault", base,
      snap(started_var, ok1 + disk_section("cache2", 31, "DISK_NEW") + disk_section("cache3", 32, "DISK_NP_DSBL")), {});
  add("a pool member missing", base, snap(started_var, ok1 + disk_section("cache2", 31, "DISK_NP_MISSING")),
      {{"disk-missing:cache2", level::warning, "cache2 (WDC_cache2) missing"}});

  std::string ended = std::string(started_var) + "sbSynced2=\"1000\"\nsbSyncErrs=\"3\"\n";
  add("a check that ended with errors", base, snap(ended, ok1),
      {{"", level::warning, "parity check finished, 3 errors"}});
  add("the same end seen again", snap(ended, ok1), snap(ended, ok1), {});
  add("a cancelled check", base,
      snap(std::string(started_var) + "sbSynced2=\"1000\"\nsbSyncExit=\"-4\"\n", ok1),
      {{"", level::notice, "parity check cancelled, 0 errors"}});
  // what ran is what the state before the end said; afterwards it says what would run next
  add("a sync that failed", snap(std::string(started_var) + "mdResyncAction=\"recon P\"\n", ok1),
      snap(std::string(started_var) + "sbSynced2=\"1000\"\nsbSyncExit=\"-5\"\n", ok1),
      {{"", level::warning, "parity sync failed (exit -5), 0 errors"}});
  snapshot first_seen = base;
  first_seen.valid = false;
  add("an end already there when the service starts", first_seen, snap(ended, ok1), {});

  add("unmountable after a start", base,
      snap(started_var, disk_section("disk1", 1, "DISK_OK", "fsStatus=\"Unmountable: wrong or no file system\"\n")),
      {{"fs:disk1", level::warning, "disk1 (WDC_disk1) unmountable"}});
  add("unmountable while stopped says nothing", base,
      snap("mdState=\"STOPPED\"\nfsState=\"Stopped\"\n", disk_section("disk1", 1, "DISK_OK", "fsStatus=\"Unmountable\"\n")),
      {});
  add("a disk 96% full", base, snap(started_var, disk_section("disk1", 1, "DISK_OK", "fsUsed=\"960\"\n")),
      {{"space-critical:disk1", level::critical, "disk1 (WDC_disk1) 96% full"}});
  add("a disk 90% full", base, snap(started_var, disk_section("disk1", 1, "DISK_OK", "fsUsed=\"900\"\n")),
      {{"space-warning:disk1", level::warning, "disk1 (WDC_disk1) 90% full"}});
  add("a pool that cannot start", base,
      snap(started_var, ok1 + disk_section("cache", 30, "DISK_OK", "state=\"ERROR:missing devices\"\n")),
      {{"pool:cache", level::warning, "pool cache missing devices"}});

  snapshot degraded = base;
  degraded.zpools = {{"tank", "DEGRADED"}, {"ok", "ONLINE"}, {"gone", "UNAVAIL"}};
  add("zfs pools by health", base, degraded,
      {{"zpool:gone", level::critical, "zfs pool gone UNAVAIL"}, {"zpool:tank", level::warning, "zfs pool tank DEGRADED"}});

  snapshot ro = base, missing = base;
  ro.boot = {true, true, true, 1000, 10};
  missing.boot = {true, false, false, 0, 0};
  add("the boot volume read-only", base, ro, {{"boot:read-only", level::critical, "boot volume read-only"}});
  add("the boot volume missing", base, missing, {{"boot:missing", level::critical, "boot volume missing"}});

  snapshot pid1 = base, pid2 = base;
  pid1.daemon_pid = 10;
  pid2.daemon_pid = 20;
  add("the daemon died and came back", pid1, pid2,
      {{"", level::warning, "orvand restarted and took over the started array"}});
  add("the daemon seen for the first time", base, pid2, {});

  snapshot invalid;
  add("no state files: nothing, not everything cleared", base, invalid, {});

  settings s = parse_settings("");
  for (const auto &c : cases) {
    auto found = evaluate(c.before, c.now, s);
    std::erase_if(found, [](const finding &f) { return f.keep; });
    ASSERT_EQ(found.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < found.size(); i++) {
      EXPECT_EQ(found[i].key, c.want[i].key) << c.name;
      EXPECT_EQ(found[i].lvl, c.want[i].lvl) << c.name;
      EXPECT_EQ(found[i].subject, c.want[i].subject) << c.name;
    }
  }
}

TEST(Rules, ParityEndCarriesDurationSpeedAndErrors) {
  snapshot before = snap(started_var, ""), now = snap(std::string(started_var) + "sbSynced2=\"1000\"\nsbSyncErrs=\"3\"\n", "");
  auto found = evaluate(before, now, parse_settings(""));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].body.find("Errors: 3"), std::string::npos) << found[0].body;
  EXPECT_NE(found[0].body.find("Duration: 100 s"), std::string::npos) << found[0].body;
  // 1000000 KiB in 100 s
  EXPECT_NE(found[0].body.find("10.2 MB/s"), std::string::npos) << found[0].body;
}

TEST(Rules, SmartCountersTemperatureAndHealth) {
  std::string disks = disk_section("disk1", 1, "DISK_OK") + disk_section("disk2", 2, "DISK_OK", "warning=\"40\"\ncritical=\"50\"\n");
  struct tcase {
    const char *name;
    std::string smart_before, smart_now;  // disk1's SMART file
    int disk2_temp;
    std::vector<expected> want;
  };
  std::vector<tcase> cases = {
      {"reallocated sectors 0 to 8", smart_text(0, 35), smart_text(8, 35), 30,
       {{"", level::warning, "disk1 (WDC_disk1) SMART Reallocated_Sector_Ct rose from 8 to 8"}}},
      {"nothing moved", smart_text(8, 35), smart_text(8, 35), 30, {}},
      {"a count that fell (a new disk) is no alert", smart_text(8, 35), smart_text(0, 35), 30, {}},
      {"over the global critical", smart_text(0, 35), smart_text(0, 55), 30,
       {{"temp-critical:disk1", level::critical, "disk1 (WDC_disk1) temperature 55 C, at or over 55 C"}}},
      {"over the global warning only", smart_text(0, 35), smart_text(0, 45), 30,
       {{"temp-warning:disk1", level::warning, "disk1 (WDC_disk1) temperature 45 C, at or over 45 C"}}},
      {"the disk's own thresholds", smart_text(0, 35), smart_text(0, 35), 42,
       {{"temp-warning:disk2", level::warning, "disk2 (WDC_disk2) temperature 42 C, at or over 40 C"}}},
      {"health failed", smart_text(0, 35),
       smart_text(0, 35) + "SMART overall-health self-assessment test result: FAILED!\n", 30,
       {{"health:disk1", level::critical, "disk1 (WDC_disk1) SMART health FAILED!"}}},
  };
  cases[0].want[0].subject = "disk1 (WDC_disk1) SMART Reallocated_Sector_Ct rose from 0 to 8";
  for (const auto &c : cases) {
    snapshot before = snap(started_var, disks), now = snap(started_var, disks);
    before.smart["disk1"] = parse_smart(c.smart_before);
    now.smart["disk1"] = parse_smart(c.smart_now);
    now.smart["disk2"] = parse_smart(smart_text(0, c.disk2_temp));
    auto found = evaluate(before, now, parse_settings(""));
    std::erase_if(found, [](const finding &f) { return f.keep; });
    ASSERT_EQ(found.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < found.size(); i++) {
      EXPECT_EQ(found[i].key, c.want[i].key) << c.name;
      EXPECT_EQ(found[i].lvl, c.want[i].lvl) << c.name;
      EXPECT_EQ(found[i].subject, c.want[i].subject) << c.name;
    }
  }
  // a disk in standby tells nothing of its temperature: its conditions are only kept
  snapshot now = snap(started_var, disk_section("disk1", 1, "DISK_OK"));
  now.smart["disk1"] = parse_smart("Device is in STANDBY mode, exit(2)\n");
  auto found = evaluate(now, now, parse_settings(""));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].keep && found[1].keep);
}

TEST(Rules, PoolRedundancyReplaceAndResilver) {
  auto pool = [](const char *name, int idx, const char *type, const char *color, int devices, const char *job = "",
                 const char *fs_status = "Mounted") {
    return disk_section(name, idx, "DISK_OK",
                        (std::string("device=\"sd") + name[0] + "\"\nfsStatus=\"" + fs_status + "\"\nfsType=\"" +
                         type + "\"\nfsColor=\"" + color +
                         "\"\nfsProfile=\"raid1\"\nslots=\"2\"\ndevices=\"" + std::to_string(devices) +
                         "\"\nfsJob=\"" + job + "\"\n")
                            .c_str());
  };
  auto member = [](const char *name, int idx, const char *status = "DISK_OK") {
    return disk_section(name, idx, status, "device=\"sdz\"\n");
  };
  struct tcase {
    const char *name;
    std::string before, now;
    bool member_gone;
    std::vector<expected> want;
  };
  std::vector<tcase> cases = {
      {"a member pulled from a mounted btrfs pool", pool("cache", 30, "btrfs", "green-on", 2) + member("cache2", 31),
       pool("cache", 30, "btrfs", "yellow-on", 2) + member("cache2", 31), true,
       {{"pool-degraded:cache", level::warning, "pool cache degraded: cache2 (WDC_cache2) gone"}}},
      {"unprotected, no member known gone", "", pool("cache", 30, "btrfs", "yellow-on", 2) + member("cache2", 31),
       false, {{"pool-degraded:cache", level::warning, "pool cache without redundancy"}}},
      {"the slot shows it: the slot's rule tells", "",
       pool("cache", 30, "btrfs", "yellow-on", 2) + member("cache2", 31, "DISK_NP_MISSING"), true,
       {{"pool-degraded:cache", level::warning, ""}}},  // kept: open stays open, closed stays closed
      {"a stopped pool tells nothing either way", pool("cache", 30, "btrfs", "yellow-on", 2),
       pool("cache", 30, "btrfs", "grey-off", 2, "", "-"), false, {{"pool-degraded:cache", level::warning, ""}}},
      {"a pool of one device is never redundant", "", pool("cache", 30, "btrfs", "yellow-on", 1), false, {}},
      {"a replace that ended, a balance after it",
       pool("cache", 30, "btrfs", "yellow-on", 2, "replace") + member("cache2", 31),
       pool("cache", 30, "btrfs", "green-on", 2, "balance") + member("cache2", 31), false,
       {{"", level::notice, "pool cache replace finished"}}},
      {"a replace that ended without redundancy", pool("cache", 30, "btrfs", "green-on", 2, "replace"),
       pool("cache", 30, "btrfs", "yellow-on", 2), false,
       {{"pool-degraded:cache", level::warning, "pool cache without redundancy"},
        {"", level::warning, "pool cache replace finished"}}},
      {"a zfs resilver that ended", pool("tank", 40, "zfs", "yellow-on", 3), pool("tank", 40, "zfs", "green-on", 3),
       false, {{"", level::notice, "zfs pool tank resilver finished"}}},
      {"a zfs pool yellow is not told by this rule", pool("tank", 40, "zfs", "green-on", 3),
       pool("tank", 40, "zfs", "yellow-on", 3), false, {}},
  };
  for (const auto &c : cases) {
    snapshot before = snap(started_var, c.before), now = snap(started_var, c.now);
    if (c.member_gone) now.absent.insert("sdz");
    std::vector<finding> found;
    for (auto &f : evaluate(before, now, parse_settings("")))
      if (f.key.starts_with("pool-") || f.subject.find("finished") != std::string::npos) found.push_back(f);
    ASSERT_EQ(found.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < found.size(); i++) {
      EXPECT_EQ(found[i].key, c.want[i].key) << c.name;
      EXPECT_EQ(found[i].lvl, c.want[i].lvl) << c.name;
      EXPECT_EQ(found[i].subject, c.want[i].subject) << c.name;
      EXPECT_EQ(found[i].keep, c.want[i].subject.empty()) << c.name;
    }
  }
  // the pool mounted at a start after a stop: a colour that changed then is no resilver
  snapshot stopped = snap(started_var, pool("tank", 40, "zfs", "yellow-on", 3, "", "-"));
  for (const auto &f : evaluate(stopped, snap(started_var, pool("tank", 40, "zfs", "green-on", 3)), parse_settings("")))
    EXPECT_EQ(f.subject.find("resilver"), std::string::npos) << f.subject;
}

TEST(Smart, ReadsAtaScsiAndStandbyOutput) {
  auto ata = parse_smart(smart_text(8, 41) +
                         "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       2\n"
                         "199 UDMA_CRC_Error_Count    0x003e   200   200   000    Old_age   Always       -       7\n");
  EXPECT_EQ(ata.temperature, 41);
  EXPECT_EQ(ata.counters.at(5), 8);
  EXPECT_EQ(ata.counters.at(197), 2);
  EXPECT_EQ(ata.counters.at(199), 7);
  EXPECT_EQ(ata.counters.count(9), 0u);  // power-on hours rise every hour: not watched
  auto scsi = parse_smart("SMART Health Status: OK\nCurrent Drive Temperature:     38 C\n");
  EXPECT_EQ(scsi.temperature, 38);
  EXPECT_EQ(scsi.health, "OK");
  EXPECT_FALSE(health_failing(scsi.health));
  auto standby = parse_smart("Device is in STANDBY mode, exit(2)\n");
  EXPECT_TRUE(standby.standby);
  EXPECT_EQ(standby.temperature, -1);
}

TEST(Smart, BaselinesOutliveAStandbyReadAndARestart) {
  snapshot awake = snap(started_var, disk_section("disk1", 1, "DISK_OK"));
  awake.smart["disk1"] = parse_smart(smart_text(0, 35));
  snapshot asleep = awake, risen = awake;
  asleep.smart["disk1"] = parse_smart("Device is in STANDBY mode, exit(2)\n");
  risen.smart["disk1"] = parse_smart(smart_text(8, 35));
  const std::string rise = "disk1 (WDC_disk1) SMART Reallocated_Sector_Ct rose from 0 to 8";
  auto rises = [&](const snapshot &before, const smart_baselines &b) {
    snapshot with = before;
    apply_baselines(b, with.smart);
    std::vector<std::string> out;
    for (const auto &f : evaluate(with, risen, parse_settings("")))
      if (f.subject.find("SMART") != std::string::npos) out.push_back(f.subject);
    return out;
  };

  smart_baselines b;
  EXPECT_TRUE(record_baselines(b, awake.smart));
  EXPECT_FALSE(record_baselines(b, asleep.smart));  // a standby read tells no counter
  // the disk slept between the two reads: the rise is measured from before its sleep
  EXPECT_EQ(rises(asleep, b), std::vector<std::string>{rise});
  EXPECT_EQ(rises(asleep, {}), std::vector<std::string>{});  // what a service without them missed
  // a restarted service knows only its file
  smart_baselines kept = parse_baselines(baselines_text(b));
  EXPECT_EQ(kept, b);
  EXPECT_EQ(rises(snapshot{}, kept), std::vector<std::string>{rise});
  // a count that fell (a new disk in the slot) is the new baseline
  smart_baselines fell = {{"disk1", {{5, 20}}}};
  EXPECT_TRUE(record_baselines(fell, awake.smart));
  EXPECT_EQ(fell.at("disk1").at(5), 0);

  // lines a damaged file may hold are skipped, the good ones kept
  auto parsed = parse_baselines("disk1\t5\t3\n"
                                "disk1\t9\t2817\n"         // not a watched attribute
                                "disk1\t197\t-1\n"
                                "\t5\t1\n"
                                "disk2\t5\t12x\n"
                                "disk2\t4294967301\t1\n"   // 5 once cut to an int
                                "disk2\t199\t4\n"
                                "no tabs\n");
  EXPECT_EQ(parsed, (smart_baselines{{"disk1", {{5, 3}}}, {"disk2", {{199, 4}}}}));
}

namespace {

finding hot(level l = level::critical) { return {"temp-critical:disk1", l, "disk1 hot", "body"}; }

}  // namespace

TEST(Engine, OneAlertPerConditionThenOneRecovery) {
  engine e;
  auto m = step(e, {hot()}, 1000, level::warning);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].recovery);
  EXPECT_EQ(m[0].lvl, level::critical);
  for (int t = 1001; t < 1100; t++) EXPECT_TRUE(step(e, {hot()}, t, level::warning).empty());
  finding other_words = hot();
  other_words.subject = "disk1 rebuilding";
  EXPECT_TRUE(step(e, {other_words}, 1100, level::warning).empty());
  m = step(e, {}, 1100, level::warning);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].recovery);
  EXPECT_EQ(m[0].subject, "disk1 hot");  // what the owner was told
  EXPECT_TRUE(step(e, {}, 1101, level::warning).empty());
}

TEST(Engine, FlappingSendsAtMostAnAlertAndARecoveryPerHourAndTheLastWordLater) {
  engine e;
  int sent = 0;
  for (int i = 0; i < 100; i++) sent += static_cast<int>(step(e, i % 2 ? std::vector<finding>{} : std::vector{hot()}, 1000 + i, level::warning).size());
  EXPECT_EQ(sent, 2);
  // it ends hot: within the hour nothing more, after it the owner hears the state it is in
  EXPECT_TRUE(step(e, {hot()}, 1000 + hold_off - 1, level::warning).empty());
  auto m = step(e, {hot()}, 1000 + hold_off, level::warning);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].recovery);
}

TEST(Engine, WorseIsToldAtOnceAndKeepHoldsAnOpenAlert) {
  engine e;
  ASSERT_EQ(step(e, {hot(level::warning)}, 1000, level::warning).size(), 1u);
  auto m = step(e, {hot(level::critical)}, 1001, level::warning);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].lvl, level::critical);
  finding keep = hot();
  keep.keep = true;
  EXPECT_TRUE(step(e, {keep}, 1002, level::warning).empty());  // spun down: still open
  EXPECT_EQ(step(e, {}, 1003, level::warning).size(), 1u);     // cooled: the recovery
  // back within the hour at the same level: held; a condition that was only a warning and
  // comes back critical: told at once
  EXPECT_TRUE(step(e, {hot(level::critical)}, 1004, level::warning).empty());
  engine w;
  step(w, {hot(level::warning)}, 1000, level::warning);
  step(w, {}, 1001, level::warning);
  auto m2 = step(w, {hot(level::critical)}, 1002, level::warning);
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0].lvl, level::critical);
  // a condition never raised stays closed through a keep
  engine fresh;
  EXPECT_TRUE(step(fresh, {keep}, 1000, level::warning).empty());
  EXPECT_TRUE(fresh.conditions.empty());
}

TEST(Engine, TheGuiListAcknowledgementsAndMemoryAcrossRestarts) {
  engine e;
  step(e, {hot(), {"", level::notice, "check ok", "b"}, {"", level::warning, "check errors", "b"}}, 1000, level::warning);
  ASSERT_EQ(e.unacknowledged.size(), 2u);  // the notice is below the GUI's level
  EXPECT_EQ(e.unacknowledged[0].subject, "check errors");
  long long hot_id = e.unacknowledged[1].id;

  // the service restarts: the open alert is not sent again, the list is the same
  engine again = parse_engine(engine_text(e));
  EXPECT_TRUE(step(again, {hot()}, 1001, level::warning).empty());
  EXPECT_EQ(alerts_ini(again), alerts_ini(e));

  EXPECT_TRUE(acknowledge(again, hot_id));
  EXPECT_FALSE(acknowledge(again, hot_id));
  ASSERT_EQ(again.unacknowledged.size(), 1u);
  // a recovery takes its alert off the list even unacknowledged
  step(e, {}, 1002, level::warning);
  ASSERT_EQ(e.unacknowledged.size(), 1u);
  EXPECT_TRUE(acknowledge(e, 0));
  EXPECT_TRUE(e.unacknowledged.empty());
}

TEST(Engine, AlertsIniKeepsOneSectionPerAlertWhateverTheSubject) {
  engine e;
  step(e, {{"k", level::warning, "disk1 (\"evil\"\nid=\"1\") gone", "b"}}, 1000, level::warning);
  auto sections = parse_sections(alerts_ini(e));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].values.size(), 4u);
  EXPECT_EQ(sections[0].get("id"), "1");
  EXPECT_EQ(sections[0].get("level"), "WARNING");
}

TEST(Settings, CheckedValuesAndTheFileRoundTrip) {
  struct tcase {
    const char *key, *value;
    bool ok;
  } cases[] = {
      {"mailLevel", "critical", true},      {"mailLevel", "loud", false},
      {"smtpPort", "465", true},            {"smtpPort", "70000", false},
      {"smtpPort", "25x", false},           {"webhookUrl", "https://ntfy.sh/nas", true},
      {"webhookUrl", "file:///etc/shadow", false}, {"webhookUrl", "http://a b", false},
      {"mailTo", "me@example.com, you@example.org", true}, {"mailTo", "me@x.com\r\nBcc: all", false},
      {"mailFrom", "a\"b@x", false},        {"smtpServer", "-oProxyCommand=x", false},
      {"smtpServer", "smtp.example.com", true}, {"spaceWarning", "101", false},
      {"tempCritical", "60", true},         {"noSuchKey", "1", false},
      {"smtpUser", "me@example.com", true}, {"webhookFormat", "gotify", true},
  };
  for (const auto &c : cases) EXPECT_EQ(check_setting(c.key, c.value).empty(), c.ok) << c.key << "=" << c.value;

  settings s = parse_settings("");
  s.values["mailTo"] = "me@example.com";
  s.values[secret_key] = "pa ss#word";
  std::string text = settings_text(s);
  EXPECT_TRUE(text.starts_with("# Generated settings:\r\n"));
  EXPECT_EQ(parse_settings(text).values, s.values);
  // what the page sees: whether a password is set, never the password; the hook's origin
  s.values["webhookUrl"] = "https://discord.com/api/webhooks/123/TOKEN";
  auto shown = parse_flat(settings_ini(s));
  EXPECT_EQ(shown["smtpPasswordSet"], "yes");
  EXPECT_EQ(shown["webhookOrigin"], "https://discord.com");
  EXPECT_EQ(shown.count(secret_key), 0u);
  EXPECT_EQ(settings_ini(s).find("TOKEN"), std::string::npos);
  // a line smuggled into a file by hand is not taken as a key of ours
  auto read = parse_settings("mailTo=\"a@b.c\"\r\nwebhookUrl=\"gopher://x\"\r\n");
  EXPECT_EQ(read.get("mailTo"), "a@b.c");
  EXPECT_EQ(read.get("webhookUrl"), "");
}

TEST(Deliver, SubjectsRelayConfigurationAndWebhookBodies) {
  message m{level::warning, false, "disk:disk3", "disk3 (WDC_ABC) disabled", "line one\n\"quoted\"", 1700000000};
  EXPECT_EQ(subject_line(m, "tower"), "[tower] WARNING: disk3 (WDC_ABC) disabled");
  m.recovery = true;
  EXPECT_EQ(subject_line(m, "tower"), "[tower] RECOVERED: disk3 (WDC_ABC) disabled");
  m.recovery = false;

  EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  std::string json = render_webhook(m, "tower", "json");
  EXPECT_TRUE(json.starts_with("Content-Type: application/json\n\n{\"host\":\"tower\",\"level\":\"WARNING\""));
  EXPECT_NE(json.find("\"body\":\"line one\\n\\\"quoted\\\"\""), std::string::npos);
  std::string ntfy = render_webhook(m, "tower", "ntfy");
  EXPECT_NE(ntfy.find("\nTitle: [tower] WARNING: disk3 (WDC_ABC) disabled\nPriority: 4\n"), std::string::npos);

  std::string mail = render_mail(m, "tower", parse_settings("mailTo=\"a@b.c d@e.f\"\r\n"));
  EXPECT_NE(mail.find("\r\nTo: a@b.c,d@e.f\r\nSubject: [tower] WARNING: disk3 (WDC_ABC) disabled\r\n"), std::string::npos);

  settings s = parse_settings("smtpServer=\"smtp.example.com\"\r\nsmtpUser=\"me\"\r\n");
  s.values[secret_key] = "p\"w\\ x\ny";
  std::string rc = msmtp_text(s);
  EXPECT_NE(rc.find("\npassword \"p\\\"w\\\\ xy\"\n"), std::string::npos) << rc;
  EXPECT_NE(rc.find("\ntls_starttls on\n"), std::string::npos);
  EXPECT_EQ(msmtp_text(parse_settings("")), "");

  EXPECT_EQ(url_origin("https://user:token@ntfy.example.com:8443/topic?auth=x"), "https://ntfy.example.com:8443");
  auto msg = [](level l, const char *key) { return message{l, false, key, "s", "b", 0}; };
  EXPECT_TRUE(takes(level::warning, msg(level::critical, "")));
  EXPECT_FALSE(takes(level::warning, msg(level::notice, "")));
  EXPECT_TRUE(takes(level::critical, msg(level::notice, "test")));
  EXPECT_FALSE(takes(level::off, msg(level::notice, "test")));
}

TEST(Spool, KeepsOrderAndItsBoundAndHidesItsFiles) {
  char tmpl[] = "/tmp/notify-spool-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::vector<std::string> dropped;
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(spool_add(dir, "mail", "mail " + std::to_string(i), 3, dropped));
  ASSERT_TRUE(spool_add(dir, "webhook", "hook", 3, dropped));
  EXPECT_EQ(dropped.size(), 2u);
  auto files = spool_list(dir);
  ASSERT_EQ(files.size(), 4u);
  std::string text;
  ASSERT_TRUE(read_file(files[0].path, text));
  EXPECT_EQ(text, "mail 3");
  EXPECT_EQ(files[3].kind, "webhook");
  struct stat st;
  ASSERT_EQ(stat(files[3].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto &f : files) unlink(f.path.c_str());
  rmdir(dir.c_str());
}
