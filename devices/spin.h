// Spin control and SMART polling: when each disk spins down, spinning disks up on request,
// and reading SMART data (the temperature) only from disks that already spin.
//
// One poll cycle, poll_devices, runs on every status refresh: once a second from the
// spin-down poller and after every command, under the state lock. Each pass of a cycle
// starts a command on every device concerned and the next pass collects them, so the spin
// commands and SMART reads of one cycle run side by side; every wait is bounded, and a tool
// that does not answer in time is killed and its disk left alone from then on. The poller
// and the spin commands wait with the lock released (spin_waits_unlocked).
//
// Time is the boot-time clock in seconds (never the wall clock: setting the date must
// neither spin every disk down nor keep them up), and differences are signed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device.h"
#include "util/worker.h"

// Where the SMART output of each device lives, one file per device ident.
inline constexpr const char *smart_dir = "/var/local/orvan/smart";

enum poll_mode {
  poll_plain = 0,
  poll_smart = 1,          // also reads SMART of every spun-up device
  poll_spinup = 2,         // spins up the device whose ident is the target
  poll_spinup_pool = 3,    // every device of the target pool (none: all)
  poll_spindown = 4,       // spins down the device whose ident is the target
  poll_spindown_pool = 5,  // every device of the target pool (none: all)
};

// One poll cycle; target is an ident or a pool name, or nullptr. A spin-down asked for
// (modes 4 and 5) first reads the array's counters afresh (devices_hooks), so that I/O done
// before it is not taken, at the next refresh, for the disk waking by itself.
void poll_devices(int mode, const char *target);
// While one lives on a thread that holds the state lock, that thread's cycles wait for their
// spin and SMART tools with the lock released, so requests are answered meanwhile: for the
// poller and the spin commands, which keep nothing of the state across a cycle. Elsewhere
// (a request's refresh, a Stop's spin-up) a cycle holds the lock throughout and leaves a
// disk whose tool is out to the cycle that started it.
struct spin_waits_unlocked {
  bool saved;
  spin_waits_unlocked();
  ~spin_waits_unlocked();
  spin_waits_unlocked(const spin_waits_unlocked &) = delete;
  spin_waits_unlocked &operator=(const spin_waits_unlocked &) = delete;
};
// The record a tool's answer belongs to once the lock is back: the disk it was started
// for, present under the same name. -1 when it went away, or came back under another name
// (another disk may have that one now), while the tool ran.
int answered_record(const std::vector<device> &table, std::string_view name, std::string_view id);
// The tools of a poller's cycle that need no fresh counters, run without the state lock:
// the state query of every disk believed spun down, and on a SMART cycle the read of every
// spinning disk. The poller plans them under the lock, runs them with it released and
// offers the answers under it again; the next poll_devices takes an answer where one is
// offered for the disk (and the disk is still in the state it was planned for) instead of
// running the tool itself, and drops whatever it did not take.
struct spin_answers {
  struct query {
    std::string name;
    int status = -1;  // the state query's exit status (2: standby), -1 when none
    bool killed = false;
  };
  struct smart_read {
    std::string name, ident, options;
    std::string output;
    bool killed = false, ran = false;
  };
  std::vector<query> queries;
  std::vector<smart_read> reads;
  unsigned spindowns = 0;  // spin-downs by command when planned
};
spin_answers plan_spin_answers(bool smart_cycle);
void gather_spin_answers(spin_answers &answers);
void offer_spin_answers(spin_answers &&answers);

// For a daemon restarted while the disks ran: asks each disk in use whether it is in
// standby (the state query, which wakes none) and believes it, and takes the I/O counters
// as they stand as the poller's start, so that neither a SMART read nor a spin-up reaches a
// disk that sleeps.
void learn_spin_states();

// Sectors read and written; 0, or -1 when the device has no counters. A claimed device's
// rdevNumReads/rdevNumWrites are set on the way.
int get_device_stats(device &d, uint64_t *sectors_read, uint64_t *sectors_written);
void device_spinup(device &d, const char *groups, uint64_t now);
void device_spindown(device &d, const char *groups);
// The device's spin-up groups ("yes" only), or nullptr.
const char *device_spinup_group(const device &d);
// The device's delay in seconds, 0 for never.
uint64_t device_spindown_delay(const device &d);
// The latest last I/O of the device and, with groups, of every device sharing a group.
uint64_t device_lastio_group(const device &d, const char *groups);
bool device_matches_pool(const device &d, const char *target);
void device_read_smart(device &d);
void collect_smart(device &d, std::string_view output);
// Every device's counters restart from zero (the clearStatistics command).
void reset_io_counters();

// The spin commands hand their cycle to a thread that owns the request (1) and answers it
// once the cycle and the refresh after it are done; made by create_spin_thread, which the
// tests replace. Without a thread the cycle runs in place (0).
extern thread_maker create_spin_thread;
int cmdSpinupAll(const char *value);
int cmdSpindownAll(const char *value);
int cmdSpinup(const char *value);
int cmdSpindown(const char *value);
int clearStatistics(const char *value);

// The pieces of the cycle that are plain arithmetic and text, for the tests.

// 1 for "Device is in STANDBY mode", 0 with *temp set, -1 when no temperature was found.
int parse_smart_temperature(std::string_view output, int *temp);
// A delay setting in seconds: 1-9 hours, 10 and more minutes, 0 (or anything that is not a
// plain number) never; clamped so that no sum of times can overflow.
uint64_t delay_seconds(const char *setting);
// The count since the last reset, re-basing first when the counter restarted below its base
// (a driver reload, a device that changed its source of counters).
uint64_t counter_since_base(uint64_t count, uint64_t *base);
// Whether a new sectors total is activity (only an increase is); the total is stored either
// way, so a counter that restarted is taken as the new reference without counting as I/O.
bool note_io_total(uint64_t *io_total, uint64_t total);
// Whether a group member goes down with its group by delay: only when its own delay is
// not "never" and is over, counted from the group's latest activity.
bool member_delay_over(const device &m, uint64_t group_last_io, uint64_t now);
// now - then as a signed difference, for times of the boot-time clock.
int64_t seconds_since(uint64_t now, uint64_t then);
// The boot-time clock in seconds, at least 1 (0 means "spun down" in a record).
uint64_t boot_seconds();
// The bounds of each wait, in milliseconds: a state query, a spin-up (a real disk takes a
// few seconds), a spin-down and a SMART read.
inline constexpr int query_timeout_ms = 5000;
inline constexpr int spinup_timeout_ms = 30000;
inline constexpr int command_timeout_ms = 10000;
