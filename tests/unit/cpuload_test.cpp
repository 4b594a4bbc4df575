#include "devices/cpuload.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A /proc/stat with the total line and the given processor lines; fields are user, nice,
// system, idle, iowait, irq, softirq, steal, guest, guest_nice.
std::string stat_text(const std::string &cpus) {
  return cpus + "intr 12345 0 0\nctxt 999\nbtime 1700000000\n";
}

TEST(CpuLoad, TwoProcessorsAndTheTotalByteForByte) {
  cpuload_table t;
  // the first reading is the baseline: nothing has been measured yet
  EXPECT_EQ(cpuload_step(t, stat_text("cpu  1000 0 0 9000 0 0 0 0 0 0\n"
                                      "cpu0 500 0 0 4500 0 0 0 0 0 0\n"
                                      "cpu1 500 0 0 4500 0 0 0 0 0 0\n")),
            "[cpu]\nhost=0\nguest=0\n[cpu0]\nhost=0\nguest=0\n[cpu1]\nhost=0\nguest=0\n");
  // one second: cpu0 busy 75 of 100 ticks with 20 guest, cpu1 idle
  EXPECT_EQ(cpuload_step(t, stat_text("cpu  1075 0 0 9125 0 0 0 0 20 0\n"
                                      "cpu0 575 0 0 4525 0 0 0 0 20 0\n"
                                      "cpu1 500 0 0 4600 0 0 0 0 0 0\n")),
            "[cpu]\nhost=38\nguest=10\n[cpu0]\nhost=75\nguest=20\n[cpu1]\nhost=0\nguest=0\n");
  // a late reading (2 s, 200 ticks each) shows the same load, not "idle > 100"
  EXPECT_EQ(cpuload_step(t, stat_text("cpu  1225 0 0 9375 0 0 0 0 60 0\n"
                                      "cpu0 725 0 0 4575 0 0 0 0 60 0\n"
                                      "cpu1 500 0 0 4800 0 0 0 0 0 0\n")),
            "[cpu]\nhost=38\nguest=10\n[cpu0]\nhost=75\nguest=20\n[cpu1]\nhost=0\nguest=0\n");
}

TEST(CpuLoad, AProcessorGoingOfflineKeepsTheOthersNames) {
  cpuload_table t;
  cpuload_step(t, stat_text("cpu  0 0 0 300 0 0 0 0 0 0\n"
                            "cpu0 0 0 0 100 0 0 0 0 0 0\n"
                            "cpu1 0 0 0 100 0 0 0 0 0 0\n"
                            "cpu2 0 0 0 100 0 0 0 0 0 0\n"));
  // cpu1 went offline: cpu2 stays cpu2 and is measured against its own last reading
  EXPECT_EQ(cpuload_step(t, stat_text("cpu  150 0 0 350 0 0 0 0 0 0\n"
                                      "cpu0 50 0 0 150 0 0 0 0 0 0\n"
                                      "cpu2 100 0 0 100 0 0 0 0 0 0\n")),
            "[cpu]\nhost=75\nguest=0\n[cpu0]\nhost=50\nguest=0\n[cpu2]\nhost=100\nguest=0\n");
}

TEST(CpuLoad, NoTicksOrCountersGoingBackKeepTheLastValues) {
  cpuload_table t;
  const std::string first = stat_text("cpu  0 0 0 100 0 0 0 0 0 0\ncpu0 0 0 0 100 0 0 0 0 0 0\n");
  const std::string busy =
      stat_text("cpu  60 0 0 140 0 0 0 0 30 0\ncpu0 60 0 0 140 0 0 0 0 30 0\n");
  const std::string shown = "[cpu]\nhost=60\nguest=30\n[cpu0]\nhost=60\nguest=30\n";
  cpuload_step(t, first);
  EXPECT_EQ(cpuload_step(t, busy), shown);
  EXPECT_EQ(cpuload_step(t, busy), shown);   // nothing passed: no division by zero
  EXPECT_EQ(cpuload_step(t, first), shown);  // counters went back: the old values stay
}

TEST(CpuLoad, OnlyTheCpuLinesCount) {
  cpuload_table t;
  EXPECT_EQ(cpuload_step(t, "intr 1 2 3\nctxt 4\n"), "");
  EXPECT_EQ(cpuload_step(t, ""), "");
  // a single processor: the total line and cpu0
  EXPECT_EQ(cpuload_step(t, "cpu 1 2 3 4\ncpu0 1 2 3 4\n"),
            "[cpu]\nhost=0\nguest=0\n[cpu0]\nhost=0\nguest=0\n");
  // a garbled label is passed over
  EXPECT_EQ(cpuload_step(t, "cpu 1 2 3 5\ncpuX 1 2 3 4\ncpu0 1 2 3 5\n"),
            "[cpu]\nhost=0\nguest=0\n[cpu0]\nhost=0\nguest=0\n");
}

}  // namespace
