// The rule table: what orvan-notify watches, where it reads it, and the level it raises.
//
// A rule looks at the state it saw before and the state it sees now and reports findings.
// A finding with a key is a condition that holds now ("disk3 disabled"): the engine raises
// it once and sends a recovery when a later evaluation no longer reports it. A finding
// without a key is a one-off event that happened between the two states ("a parity check
// ended"), sent as it is. Rules are pure functions of the two states and the settings, so
// each is tested on tables of before/after states.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ini.h"
#include "settings.h"
#include "smart.h"

namespace notify {

struct boot_facts {
  bool checked = false;   // false: not looked at (the rules then say nothing of it)
  bool mounted = false, read_only = false;
  long long size_kib = 0, used_kib = 0;
};

// Everything one evaluation reads, gathered by the service (or built by a test).
struct snapshot {
  bool valid = false;                          // var.ini and disks.ini were both read
  keys var;                                    // var.ini
  std::vector<section> disks;                  // disks.ini
  std::map<std::string, smart_facts> smart;    // the SMART files, by device ident
  std::map<std::string, std::string> zpools;   // zfs pool name -> health, where zpool answers
  std::set<std::string> absent;                // devices disks.ini names that /dev lacks now
  boot_facts boot;
  long long daemon_pid = 0;                    // from the daemon's pid file, 0 when none
};

struct finding {
  std::string key;      // the condition; empty for a one-off event
  level lvl = level::notice;
  std::string subject;  // what, for a subject line: "disk3 (WDC_ABC) disabled"
  std::string body;     // the facts and what to do
  // A condition whose source cannot be read now (a disk in standby has no temperature):
  // an open alert stays open, a closed one stays closed.
  bool keep = false;
};

struct rule {
  const char *what;    // what it watches
  const char *where;   // where it reads it
  const char *levels;  // the levels it raises
  void (*check)(const snapshot &before, const snapshot &now, const settings &s, std::vector<finding> &out);
};

std::span<const rule> rule_table();

// Every rule over the two states. Nothing when now is not valid (a state file missing
// for a moment must not read as every condition cleared).
std::vector<finding> evaluate(const snapshot &before, const snapshot &now, const settings &s);

}  // namespace notify
