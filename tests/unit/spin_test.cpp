#include "devices/spin.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/hooks.h"
#include "log_capture.h"
#include "socket_pair.h"
#include "state/var.h"
#include "util/holders.h"
#include "util/lock.h"

namespace {

constexpr const char *ata_table =
    "=== START OF READ SMART DATA SECTION ===\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED "
    "RAW_VALUE\n"
    "  9 Power_On_Hours          0x0032   097   097   000    Old_age   Always       -       2817\n"
    "190 Airflow_Temperature_Cel 0x0022   064   050   045    Old_age   Always       -       36\n"
    "194 Temperature_Celsius     0x0022   036   050   000    Old_age   Always       -       37 "
    "(Min/Max 18/50)\n";

TEST(Spin, ParseSmartTemperature) {
  struct {
    std::string output;
    int result, temp;
  } cases[] = {
      {ata_table, 0, 37},  // 190 and 194: the last one wins
      {"Current Drive Temperature:     38 C\n", 0, 38},
      {"Temperature:                        41 Celsius\n", 0, 41},
      {"Device is in STANDBY mode, exit(2)\n", 1, -1},
      {"smartctl 7.3\nno temperature here\n", -1, -1},
      {"", -1, -1},
      // "N/A" is no temperature, not a known 0
      {"Temperature:                        N/A\n", -1, -1},
      {"Current Drive Temperature:     <not available>\n", -1, -1},
      // a 194 line that ends before the RAW_VALUE column, or has no digits there
      {"ID# ATTRIBUTE_NAME  RAW_VALUE\n194 Temp\n", -1, -1},
      {"ID# ATTRIBUTE_NAME          RAW_VALUE\n194 Temperature_Celsius - \n", -1, -1},
      {"ID# ATTRIBUTE_NAME   RAW_VALUE\n194 Temperature_Cel  abc\n", -1, -1},
      // once in the table, only attribute lines count
      {std::string(ata_table) + "Temperature: 99\n", 0, 37},
      // more digits than any temperature has
      {"Temperature: 123456789012345678901234567890\n", -1, -1},
  };
  for (const auto &c : cases) {
    int temp = -1;
    EXPECT_EQ(parse_smart_temperature(c.output, &temp), c.result) << c.output;
    EXPECT_EQ(temp, c.temp) << c.output;
  }
}

TEST(Spin, DelaySeconds) {
  struct {
    const char *setting;
    uint64_t seconds;
  } cases[] = {
      {"0", 0},
      {"1", 3600},
      {"9", 9 * 3600},
      {"10", 600},
      {"15", 900},
      {"-1", 0},
      {"", 0},
      {nullptr, 0},
      {"1x", 0},
      {" 5", 0},
      // a delay whose minutes overflow any clock is a year, not a wrap-around
      {"99999999999999999999999", 366ull * 24 * 3600},
      {"18446744073709551615", 366ull * 24 * 3600},
  };
  for (const auto &c : cases)
    EXPECT_EQ(delay_seconds(c.setting), c.seconds) << (c.setting ? c.setting : "(none)");
}

TEST(Spin, CountersRebaseWhenTheyRestart) {
  struct {
    uint64_t count, base, shown, base_after;
  } cases[] = {
      {100, 40, 60, 40},
      {40, 40, 0, 40},
      // the driver reloaded (or the device changed its source): no 2^64-sized figure
      {10, 40, 10, 0},
      {0, 5, 0, 0},
  };
  for (const auto &c : cases) {
    uint64_t base = c.base;
    EXPECT_EQ(counter_since_base(c.count, &base), c.shown);
    EXPECT_EQ(base, c.base_after);
  }
}

TEST(Spin, OnlyAnIncreaseIsActivity) {
  uint64_t total = 0;
  EXPECT_TRUE(note_io_total(&total, 800));
  EXPECT_FALSE(note_io_total(&total, 800));
  EXPECT_FALSE(note_io_total(&total, 16));  // a restarted counter: new reference, no I/O
  EXPECT_EQ(total, 16u);
  EXPECT_TRUE(note_io_total(&total, 24));
}

TEST(Spin, TimeDifferencesAreSigned) {
  EXPECT_EQ(seconds_since(1000, 400), 600);
  // the clock read earlier than the last I/O: negative, never ~2^64
  EXPECT_EQ(seconds_since(400, 1000), -600);
  EXPECT_GE(boot_seconds(), 1u);
}

TEST(Spin, GroupMembersKeepTheirOwnDelay) {
  slot_count = 4;
  put_var("spindownDelay=10");  // 600 s
  put_var("diskSpindownDelay.1=-1");
  put_var("diskSpindownDelay.2=0");  // never
  put_var("diskSpindownDelay.3=1");  // an hour
  device m[4];
  for (int i = 1; i < 4; i++) {
    m[i].claims = 1;
    m[i].slot = i;
  }
  uint64_t group_last_io = 10000;
  struct {
    int slot;
    uint64_t now;
    bool down;
  } cases[] = {
      {1, 10000 + 600, false},    {1, 10000 + 601, true},  {2, 10000 + 601, false},
      {2, 10000 + 999999, false}, {3, 10000 + 601, false}, {3, 10000 + 3601, true},
      {1, 9000, false},  // the clock read before the last I/O
  };
  for (const auto &c : cases)
    EXPECT_EQ(member_delay_over(m[c.slot], group_last_io, c.now), c.down)
        << "slot " << c.slot << " at " << c.now;
}

TEST(Spin, DeviceMatchesPool) {
  struct {
    const char *ident, *target;
    bool match;
  } cases[] = {
      {"disk3", nullptr, true}, {"disk3", "", true},          {"disk12", "disk", true},
      {"parity", "disk", true}, {"parity2", "disk", true},    {"cache3", "cache", true},
      {"cache", "cache", true}, {"cache~sub", "cache", true}, {"cache2~x1", "cache2", true},
      {"cache", "disk", false}, {"parity", "cache", false},   {"dev1", "disk", false},
  };
  for (const auto &c : cases) {
    device d;
    d.ident = c.ident;
    EXPECT_EQ(device_matches_pool(d, c.target), c.match)
        << c.ident << " " << (c.target ? c.target : "(none)");
  }
}

device disk_record(std::string name, std::string id, int32_t presence) {
  device d;
  d.name = std::move(name);
  d.id = std::move(id);
  d.presence = presence;
  return d;
}

// A tool's answer (the disk sdc, id B) goes to its disk's record, found again once the lock
// is back, whatever the table went through while the tool ran.
TEST(Spin, AnAnswerFindsItsDiskAgainOrNone) {
  const device sdb = disk_record("sdb", "A", device_present);
  const device sdc = disk_record("sdc", "B", device_present);
  struct {
    const char *meanwhile;
    std::vector<device> table;
    int found;
  } cases[] = {
      {"nothing", {sdb, sdc}, 1},
      {"a rescan added disks (the table moved)",
       {sdb, sdc, disk_record("sdd", "C", device_present), disk_record("sde", "D", device_present)},
       1},
      {"a rescan is running", {sdb, disk_record("sdc", "B", device_unseen)}, 1},
      {"unplugged", {sdb, disk_record("sdc", "B", device_free)}, -1},
      {"unplugged, and back under the same name", {sdb, sdc}, 1},
      {"back under another name", {sdb, disk_record("sdf", "B", device_present)}, -1},
      {"another disk took the name",
       {sdb, disk_record("sdc", "B", device_free), disk_record("sdc", "E", device_present)},
       -1},
      {"another disk took the name, and it came back as sdf",
       {sdb, disk_record("sdf", "B", device_present), disk_record("sdc", "E", device_present)},
       -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(answered_record(c.table, "sdc", "B"), c.found) << c.meanwhile;
}

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

// The request a spin command's cycle answers, and what the command did by then.
std::vector<int> handed;
std::atomic<int> refreshes{0};
std::mutex answers_mutex;  // the test's own: a command without a thread answers under the lock
std::vector<int> refreshes_when_answered;
std::atomic<int> answered{0};

void hand_requests_to_spin_commands() {
  refreshes = 0;
  answered = 0;
  devices_hooks.take_connection = [] {
    int fd = handed.front();
    handed.erase(handed.begin());
    return unique_fd(fd);
  };
  devices_hooks.refresh_after_command = [] { refreshes++; };
  devices_hooks.finish_connection = [](unique_fd fd) {
    std::lock_guard<std::mutex> guard(answers_mutex);
    refreshes_when_answered.push_back(refreshes);
    answered++;
    unique_fd closed(std::move(fd));
  };
}

// A spin command hands its cycle to a thread that owns the request, so the accept loop is
// free while the disks answer; the request is answered once the cycle and the refresh
// after it are done. A second command posted meanwhile gets its own thread, which runs
// once the first has ended.
TEST(Spin, SpinCommandsAnswerTheirRequestsFromThreadsOfTheirOwn) {
  socket_pair first, second;
  handed = {std::exchange(first.server, -1), std::exchange(second.server, -1)};
  hand_requests_to_spin_commands();
  put_var("poolName=disk");
  put_var("fsProgress=Spinning up all drives...");
  {
    locked_scope request(state_lock);  // the dispatcher's, held as a command runs
    EXPECT_EQ(cmdSpindownAll("Apply"), 1);
    EXPECT_EQ(get_var("poolName"), nullptr);  // read for the thread, and forgotten at once
    EXPECT_EQ(cmdSpinup("disk1"), 1);
    EXPECT_EQ(refreshes, 0);  // the threads wait for the lock this request holds
  }
  EXPECT_EQ(socket_pair::read_all(first.client), "");  // closed by its thread
  EXPECT_EQ(socket_pair::read_all(second.client), "");
  {
    std::lock_guard<std::mutex> answers(answers_mutex);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(refreshes, 2);
    // each request answered after its own refresh, never before
    ASSERT_EQ(refreshes_when_answered.size(), 2u);
    EXPECT_GE(refreshes_when_answered[0], 1);
    EXPECT_EQ(refreshes_when_answered[1], 2);
  }
  locked_scope guard(state_lock);
  EXPECT_STREQ(get_var("fsProgress"), "");
}

// Without a thread the cycle runs in place and the command still answers its request.
TEST(Spin, ASpinCommandWithoutAThreadRunsInPlace) {
  create_spin_thread = refuse_thread;
  socket_pair sp;
  handed = {std::exchange(sp.server, -1)};
  hand_requests_to_spin_commands();
  log_capture cap;
  locked_scope request(state_lock);
  EXPECT_EQ(cmdSpinupAll("Apply"), 0);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(socket_pair::read_all(sp.client), "");
  bool logged = false;
  for (const auto &line : cap.at(LOG_ERR))
    logged |= line.find("pthread_create") != std::string::npos;
  EXPECT_TRUE(logged);
  // any other value only forgets the pool: no cycle, no request taken
  put_var("poolName=cache");
  EXPECT_EQ(cmdSpindownAll("Spin Down"), 0);
  EXPECT_EQ(get_var("poolName"), nullptr);
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
