/*
 * Turns two state snapshots and the settings into findings by running each check function in the
 * rule table. Each check reads `now`, and some also compare it with `before`, and each appends to
 * one shared output vector, so findings come out in table order. A finding with a key is a
 * condition the engine tracks across evaluations. One with an empty key is a one-off event. One
 * with `keep` set holds an alert as it stands when its source cannot be read. The helpers here
 * format text, look up ini values, label disks and tell array slots from pool slots.
 */
#include "rules.h"

#include <cstdio>

namespace notify {

// Formats into a 512-byte stack buffer, so snprintf cuts longer output to 511 characters.
// Arguments must be plain C types matching fmt, which is why callers pass c_str() rather than
// std::string.
static std::string format(const char *fmt, auto... args) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Returns a reference to a function-local static for a missing key, so the reference stays valid,
// and a missing key reads the same as an empty value.
static const std::string &var(const snapshot &s, std::string_view key) {
  static const std::string none;
  auto it = s.var.find(key);
  return it == s.var.end() ? none : it->second;
}

// "disk3 (WDC_ABC)": the slot's name and the id of the device in it, or of the device
// recorded for it when none is there.
static std::string disk_label(const section &d) {
  // Prefers the live id and falls back to the recorded idSb only when id is empty; with both empty
  // the label is the bare slot name.
  const std::string &id = d.get("id").empty() ? d.get("idSb") : d.get("id");
  return id.empty() ? d.name : d.name + " (" + id + ")";
}

// Returns the first section with that name, or null; the pointer stays valid only as long as s and
// its disks vector are unchanged.
static const section *find_disk(const snapshot &s, std::string_view name) {
  for (const auto &d : s.disks)
    if (d.name == name) return &d;
  return nullptr;
}

// Only idx 0 through 29 count as array slots; with -1 as the fallback, a slot without a readable
// idx counts as a pool or other slot.
static bool array_slot(const section &d) {
  long long idx = number_or(d.get("idx"), -1);
  return idx >= 0 && idx < 30;
}

// Statuses of one kind share a condition (a disabled disk that gets a replacement and is
// rebuilt stays one alert until it is back), kinds do not (a new disk is not a failed one).
struct status_text {
  const char *status, *kind, *what, *todo;
  level lvl;
  bool array_only;
};
// Scanned in order, and the caller stops at the first match; every status string here is distinct,
// so a disk yields at most one finding from this table.
static constexpr status_text status_texts[] = {
    {"DISK_DSBL", "out", "disabled",
     "The disk took a write error and is out of the array; its contents are emulated from "
     "parity and the array is unprotected until it is rebuilt. Check the cable and the disk's "
     "SMART report, then replace the disk (or assign it again) and start the array to rebuild it.",
     level::warning, false},
    {"DISK_NP_DSBL", "out", "disabled and missing",
     "The disk is out of the array and no longer seen; its contents are emulated from parity "
     "and the array is unprotected. Reconnect it or assign a replacement and rebuild.",
     level::warning, false},
    {"DISK_DSBL_NEW", "out", "disabled, a replacement is assigned",
     "Start the array to rebuild the disabled disk's contents onto the replacement.",
     level::warning, false},
    {"DISK_NP_MISSING", "missing", "missing",
     "The disk recorded for this slot is not present. Check its cable and power; until it is "
     "back the array (or pool) runs without it.",
     level::warning, false},
    {"DISK_WRONG", "wrong", "wrong disk in the slot",
     "A different disk than the one recorded sits in this slot. Put the recorded disk back, or "
     "assign this one knowingly.",
     level::warning, false},
    {"DISK_INVALID", "out", "contents invalid",
     "The disk's contents are not in step with parity; the array is unprotected until a parity "
     "sync ends.",
     level::warning, true},
    {"DISK_NEW", "new", "new disk in the slot",
     "A new disk was assigned to the array; it will be cleared or synced when the array starts.",
     level::notice, true},
};

static void check_disk_status(const snapshot &, const snapshot &now, const settings &, std::vector<finding> &out) {
  // Read once per evaluation; it decides only the extra unprotected line in warning bodies.
  bool started = var(now, "mdState") == "STARTED";
  for (const auto &d : now.disks) {
    // Flash-type sections are skipped by this and the other per-disk rules.
    if (d.get("type") == "Flash") continue;
    const std::string &st = d.get("status");
    for (const auto &t : status_texts) {
      if (st != t.status || (t.array_only && !array_slot(d))) continue;
      // a pool slot the pool does without, with nothing ever recorded, is no fault
      if (st == "DISK_NP_DSBL" && !array_slot(d) && d.get("idSb").empty()) break;
      std::string body = format("%s: %s (status %s).\n%s", d.name.c_str(), t.what, st.c_str(), t.todo);
      // Added only for warning-level statuses on array slots; DISK_NEW is a notice and never gets
      // it, and a pool slot never does.
      if (started && array_slot(d) && t.lvl == level::warning) body += "\nThe array is started and unprotected.";
      // Key example: a disabled disk3 gives key "disk-out:disk3" and subject "disk3 (ID)
      // disabled".
      out.push_back({std::string("disk-") + t.kind + ":" + d.name, t.lvl, disk_label(d) + " " + t.what, body});
      break;
    }
  }
}

static void check_parity_end(const snapshot &before, const snapshot &now, const settings &, std::vector<finding> &out) {
  // Without a valid earlier state there is nothing to compare with, so an end already on record at
  // the first evaluation is not reported as new.
  if (!before.valid) return;
  long long end = number_or(var(now, "sbSynced2"), 0);
  // Fires only when the end time is nonzero and differs from the one seen before, so one ended run
  // is reported once.
  if (end == 0 || var(now, "sbSynced2") == var(before, "sbSynced2")) return;
  long long start = number_or(var(now, "sbSynced"), 0);
  long long errors = number_or(var(now, "sbSyncErrs"), 0);
  const std::string &exit_text = var(now, "sbSyncExit");
  // The leading minus is handled by hand: "-4" gives -number_or("4", 0) = -4, and "7" gives 7.
  long long code = exit_text.starts_with("-") ? -number_or(exit_text.substr(1), 0) : number_or(exit_text, 0);
  // The action recorded before the end is preferred; now's value is used only when before has
  // none.
  const std::string &action = var(before, "mdResyncAction").empty() ? var(now, "mdResyncAction")
                                                                     : var(before, "mdResyncAction");
  const char *what = action.find("check") != std::string::npos ? "parity check" : "parity sync";
  // Duration is kept only when both times are positive and end follows start: start 1000, end 4600
  // gives 3600 s; otherwise 0, and the speed line is left out.
  long long seconds = end > start && start > 0 ? end - start : 0;
  long long kib = number_or(var(now, "mdResyncSize"), 0);
  std::string how;
  level lvl = level::notice;
  // An exit code of -4 reads as cancelled and stays a notice, any other nonzero code is a failure
  // at warning, and zero is finished; errors above zero then raise any of these to warning.
  if (code == -4) how = "cancelled";
  else if (code != 0) how = format("failed (exit %lld)", code), lvl = level::warning;
  else how = "finished";
  if (errors > 0) lvl = level::warning;
  // For example, a check that ended with code 0 and one error gives "parity check finished, 1
  // error"; the plural s is dropped only for exactly 1.
  std::string subject = format("%s %s, %lld error%s", what, how.c_str(), errors, errors == 1 ? "" : "s");
  std::string body = format("The %s (%s) ended: %s.\nErrors: %lld\nDuration: %lld s\n", what,
                            action.c_str(), how.c_str(), errors, seconds);
  if (seconds > 0 && kib > 0)
    body += format("Average speed: %.1f MB/s over %lld KiB\n", static_cast<double>(kib) * 1024 / 1e6 / seconds, kib);
  if (errors > 0)
    body += "Parity and data disagreed. Run a correcting check, and look at the disks' SMART "
            "reports and the system log for the cause.";
  else if (code != 0 && code != -4)
    body += "The check stopped early; look at the system log for the disk that failed.";
  // Empty key: sent once as an event, never tracked or recovered.
  out.push_back({"", lvl, subject, body});
}

// The disk's temperature thresholds: its own warning/critical settings, else the global ones.
static long long threshold(const section *d, const char *own, const settings &s, const char *global) {
  // The disk's own value counts only when above zero; zero, negative, missing or a null disk fall
  // to the global setting, which settings::number resolves to its default when unset.
  long long v = d ? number_or(d->get(own), -1) : -1;
  return v > 0 ? v : s.number(global);
}

static void check_smart(const snapshot &before, const snapshot &now, const settings &, std::vector<finding> &out) {
  for (const auto &[ident, f] : now.smart) {
    const section *d = find_disk(now, ident);
    std::string label = d ? disk_label(*d) : ident;
    // Keyed per device ident, so a failing verdict stays one critical alert until health no longer
    // reads failing.
    if (health_failing(f.health))
      out.push_back({"health:" + ident, level::critical, label + " SMART health " + f.health,
                     format("The disk's own assessment is \"%s\": it expects to fail. Copy what "
                            "matters off it and replace it.", f.health.c_str())});
    auto old = before.smart.find(ident);
    // Counter rises need the ident in both states; a device first seen now gets only the health
    // check.
    if (old == before.smart.end()) continue;
    for (const auto &a : watched_attributes) {
      auto was = old->second.counters.find(a.id), is = f.counters.find(a.id);
      // Only a strict rise counts; an unchanged or lower count, or an attribute missing on either
      // side, is skipped.
      if (was == old->second.counters.end() || is == f.counters.end() || is->second <= was->second) continue;
      // Each rise is a one-off event; the next evaluation compares against the new count, so 3 to
      // 5 and later 5 to 6 give two events, and a steady 6 gives none.
      out.push_back({"", level::warning,
                     format("%s SMART %s rose from %lld to %lld", label.c_str(), a.name, was->second, is->second),
                     format("SMART attribute %d %s of %s rose by %lld, from %lld to %lld.\n%s", a.id, a.name,
                            label.c_str(), is->second - was->second, was->second, is->second,
                            a.id == 199 ? "Interface CRC errors come from the cable or the port: reseat or "
                                          "replace the cable."
                                        : "Sectors are going bad: run a parity check, keep an eye on the "
                                          "count and have a replacement ready.")});
    }
  }
}

static void check_temperature(const snapshot &, const snapshot &now, const settings &s, std::vector<finding> &out) {
  for (const auto &d : now.disks) {
    if (d.get("type") == "Flash") continue;
    int t = -1;
    bool unknown = false;
    // A SMART file under the disk's name wins over disks.ini; a disk in standby or with a negative
    // temperature there counts as unknown.
    if (auto it = now.smart.find(d.name); it != now.smart.end()) {
      t = it->second.temperature;
      unknown = it->second.standby || t < 0;
    } else {
      // Without a SMART file, the disks.ini temp is used, with -1 (unknown) when it cannot be
      // read.
      t = static_cast<int>(number_or(d.get("temp"), -1));
      unknown = t < 0;
    }
    std::string warn_key = "temp-warning:" + d.name, crit_key = "temp-critical:" + d.name;
    if (unknown) {
      // Subject and body are empty because these findings only hold state: with keep set, an open
      // warning or critical alert stays open and a closed one stays closed while no reading
      // exists.
      out.push_back({warn_key, level::warning, "", "", true});
      out.push_back({crit_key, level::critical, "", "", true});
      continue;
    }
    long long warn = threshold(&d, "warning", s, "tempWarning"), crit = threshold(&d, "critical", s, "tempCritical");
    std::string body = format("%s is at %d C (warning at %lld C, critical at %lld C). Check the fans and the "
                              "air flow; a disk kept this hot wears out early.",
                              disk_label(d).c_str(), t, warn, crit);
    // Critical is tested first and the branches exclude each other: with warn 45 and crit 55, 50 C
    // raises the warning key, 56 C only the critical key, and 44 C neither; a threshold of 0
    // switches its level off.
    if (crit > 0 && t >= crit)
      out.push_back({crit_key, level::critical, format("%s temperature %d C, at or over %lld C", disk_label(d).c_str(), t, crit), body});
    else if (warn > 0 && t >= warn)
      out.push_back({warn_key, level::warning, format("%s temperature %d C, at or over %lld C", disk_label(d).c_str(), t, warn), body});
  }
}

static void check_pools(const snapshot &, const snapshot &now, const settings &, std::vector<finding> &out) {
  for (const auto &d : now.disks)
    if (d.get("state").starts_with("ERROR:"))
      out.push_back({"pool:" + d.name, level::warning, "pool " + d.name + " " + d.get("state").substr(6),
                     format("The pool %s cannot start as configured: %s. Reconnect its missing "
                            "devices or change its configuration on the Main page.",
                            d.name.c_str(), d.get("state").c_str())});
  for (const auto &[name, health] : now.zpools) {
    if (health == "ONLINE") continue;
    // Only ONLINE is skipped; DEGRADED is a warning and any other health, such as FAULTED or
    // UNAVAIL, is critical.
    level lvl = health == "DEGRADED" ? level::warning : level::critical;
    out.push_back({"zpool:" + name, lvl, "zfs pool " + name + " " + health,
                   format("zpool reports the pool %s %s. %s", name.c_str(), health.c_str(),
                          lvl == level::warning ? "It runs without redundancy: replace the failed member."
                                                : "Its data cannot be reached: reconnect its devices.")});
  }
}

// A pool's first slot, the one that carries its slot count and its file system's state.
static bool pool_base(const section &d) {
  // Array slots, Flash sections and sections without a slots value are never pool bases, so each
  // pool is handled once, through its first slot.
  return !array_slot(d) && d.get("type") != "Flash" && !d.get("slots").empty();
}

static std::vector<const section *> pool_members(const snapshot &s, const section &base) {
  // Members are the slots with idx in [first, first + count), the base included: idx 31 with slots
  // 2 covers 31 and 32. An unreadable slots value counts as 1, and a base without a readable idx
  // gives no members.
  long long first = number_or(base.get("idx"), -1), count = number_or(base.get("slots"), 1);
  std::vector<const section *> out;
  for (const auto &d : s.disks) {
    long long idx = number_or(d.get("idx"), -1);
    if (first >= 0 && idx >= first && idx < first + count) out.push_back(&d);
  }
  return out;
}

// The daemon shows a mounted pool yellow when it runs without redundancy: a btrfs pool of
// several devices then lacks one (pulled while mounted, so its slot still reads DISK_OK
// until a rescan), a zfs pool is resilvering. A replace that ended and a resilver that ended
// are told as they happen.
static void check_pool_redundancy(const snapshot &before, const snapshot &now, const settings &,
                                  std::vector<finding> &out) {
  for (const auto &p : now.disks) {
    if (!pool_base(p)) continue;
    bool btrfs = p.get("fsType").find("btrfs") != std::string::npos;
    bool zfs = p.get("fsType").find("zfs") != std::string::npos;
    // A single-device pool has no redundancy to lose, so it raises neither the yellow alert nor
    // the zfs resilver notice.
    bool several = number_or(p.get("devices"), 0) > 1;
    std::string key = "pool-degraded:" + p.name;
    // A stopped pool says nothing of its redundancy: an alert open stays open (no recovery
    // at a stop), a closed one stays closed.
    if (!p.get("fsStatus").starts_with("Mounted")) {
      // Only btrfs pools emit the holding finding; a stopped zfs pool adds nothing here.
      if (btrfs) out.push_back({key, level::warning, "", "", true});
      continue;
    }
    if (btrfs && several && p.get("fsColor") == "yellow-on") {
      bool told = false;
      std::string gone;
      for (const section *m : pool_members(now, p)) {
        // A member with a status other than empty or DISK_OK means the slot rule already reports
        // the fault, so this rule only holds its own alert.
        told = told || (!m->get("status").empty() && m->get("status") != "DISK_OK");
        // Members whose device is in the absent set are joined as "disk label, disk label" for the
        // subject and body.
        if (now.absent.count(m->get("device"))) gone += (gone.empty() ? "" : ", ") + disk_label(*m);
      }
      // a slot that shows its fault is told by the slot's own rule; this alert, if open,
      // stays open until the pool is redundant again
      if (told)
        out.push_back({key, level::warning, "", "", true});
      else
        out.push_back({key, level::warning,
                       gone.empty() ? "pool " + p.name + " without redundancy"
                                    : "pool " + p.name + " degraded: " + gone + " gone",
                       format("The btrfs pool %s (%s) runs without redundancy%s. Its files are still "
                              "there; one more failure loses them. Reconnect the member, or stop the "
                              "array, assign a replacement in its slot and start it again.",
                              p.name.c_str(), p.get("fsProfile").c_str(),
                              gone.empty() ? "" : (": " + gone + " is gone").c_str())});
    }
    // Both transitions below need a valid earlier state in which the same pool was already
    // mounted, so a pool that has just mounted reports no finished job.
    const section *was = find_disk(before, p.name);
    if (!before.valid || !was || !was->get("fsStatus").starts_with("Mounted")) continue;
    // A finished replace is seen as fsJob going from "replace" to anything else, including another
    // job.
    if (btrfs && was->get("fsJob") == "replace" && p.get("fsJob") != "replace") {
      bool safe = p.get("fsColor") == "green-on";
      std::string next = p.get("fsJob").empty() ? "" : " A " + p.get("fsJob") + " follows.";
      // It is a notice when the pool is green again or another job follows, and a warning when it
      // is neither.
      out.push_back({"", safe || !next.empty() ? level::notice : level::warning, "pool " + p.name + " replace finished",
                     format("The replace of a member of the btrfs pool %s ended.%s %s", p.name.c_str(), next.c_str(),
                            safe ? "The pool is redundant again."
                            : next.empty() ? "The pool is still without redundancy: look at the system log."
                                           : "")});
    }
    // A multi-device zfs pool going from yellow-on to green-on between evaluations is told once as
    // a finished resilver.
    if (zfs && several && was->get("fsColor") == "yellow-on" && p.get("fsColor") == "green-on")
      out.push_back({"", level::notice, "zfs pool " + p.name + " resilver finished",
                     format("The zfs pool %s finished its resilver and is redundant again.", p.name.c_str())});
  }
}

static void check_unmountable(const snapshot &, const snapshot &now, const settings &, std::vector<finding> &out) {
  // Only after the file systems report Started, so volumes still mounting during a start are not
  // flagged.
  if (var(now, "fsState") != "Started") return;
  for (const auto &d : now.disks)
    if (d.get("fsStatus").starts_with("Unmountable"))
      out.push_back({"fs:" + d.name, level::warning, disk_label(d) + " unmountable",
                     format("The volume %s did not mount after the start: %s. Its files are not "
                            "reachable; look at the system log, and format it only if it holds "
                            "nothing you need.", d.name.c_str(), d.get("fsStatus").c_str())});
}

static void space_finding(const std::string &name, const std::string &label, long long size, long long used,
                          const settings &s, std::vector<finding> &out) {
  // A zero or negative size, or an unreadable used value (the -1 from check_space), gives no
  // finding and no division by zero.
  if (size <= 0 || used < 0) return;
  // The percentage is integer and truncated: 899 of 1000 KiB is 89%, so a warning at 90 does not
  // fire yet.
  long long pct = used * 100 / size, warn = s.number("spaceWarning"), crit = s.number("spaceCritical");
  std::string body = format("%s is %lld%% full: %lld of %lld KiB used (warning at %lld%%, critical at %lld%%). "
                            "Move or delete files before it fills.", label.c_str(), pct, used, size, warn, crit);
  // Critical first and exclusive, as with temperatures: with 90 and 95, 96% raises only
  // "space-critical:<name>"; a threshold of 0 turns its level off.
  if (crit > 0 && pct >= crit)
    out.push_back({"space-critical:" + name, level::critical, format("%s %lld%% full", label.c_str(), pct), body});
  else if (warn > 0 && pct >= warn)
    out.push_back({"space-warning:" + name, level::warning, format("%s %lld%% full", label.c_str(), pct), body});
}

static void check_space(const snapshot &, const snapshot &now, const settings &s, std::vector<finding> &out) {
  for (const auto &d : now.disks) {
    // Only mounted, non-Flash volumes are measured, since others have no current fsSize or fsUsed.
    if (d.get("type") == "Flash" || !d.get("fsStatus").starts_with("Mounted")) continue;
    space_finding(d.name, disk_label(d), number_or(d.get("fsSize"), 0), number_or(d.get("fsUsed"), -1), s, out);
  }
  // The boot volume is measured only when it was looked at and is mounted; when it is not mounted,
  // check_boot reports that instead.
  if (now.boot.checked && now.boot.mounted)
    space_finding("boot", "the boot volume", now.boot.size_kib, now.boot.used_kib, s, out);
}

static void check_boot(const snapshot &, const snapshot &now, const settings &, std::vector<finding> &out) {
  // When boot was not checked, nothing is reported, so no boot alert is raised or cleared.
  if (!now.boot.checked) return;
  if (!now.boot.mounted)
    out.push_back({"boot:missing", level::critical, "boot volume missing",
                   "/boot is not mounted: settings cannot be saved and the next boot may fail. "
                   "Check the boot flash and its port."});
  else if (now.boot.read_only)
    out.push_back({"boot:read-only", level::critical, "boot volume read-only",
                   "/boot is mounted read-only, usually after the flash reported errors: settings "
                   "changes are lost. Back the flash up and check or replace it."});
}

static void check_daemon_restart(const snapshot &before, const snapshot &now, const settings &, std::vector<finding> &out) {
  // Needs a valid before and two nonzero, differing pids; a missing pid file on either side, or
  // the first evaluation, reports nothing.
  if (!before.valid || before.daemon_pid == 0 || now.daemon_pid == 0 || before.daemon_pid == now.daemon_pid) return;
  // orvand never ends of its own accord: a new one means the old one died.
  bool adopted = var(before, "mdState") == "STARTED" && var(now, "mdState") == "STARTED";
  out.push_back({"", level::warning, adopted ? "orvand restarted and took over the started array" : "orvand restarted",
                 format("The storage daemon ended unexpectedly (pid %lld) and was started again (pid %lld).%s "
                        "Look at the system log around the restart.",
                        before.daemon_pid, now.daemon_pid,
                        adopted ? " The array stayed started." : "")});
}

// Order here is evaluation order and so the order of findings; what, where and levels are
// descriptive text, listed through rule_table.
static constexpr rule rules[] = {
    {"a disk disabled, missing, wrong, invalid or new in its slot", "disks.ini status", "warning; new: notice",
     check_disk_status},
    {"a parity check or sync ended: duration, speed, errors, how", "var.ini sbSynced2, sbSyncErrs, sbSyncExit",
     "errors or a failure: warning; else notice", check_parity_end},
    {"SMART health not passed; reallocated, pending, uncorrectable or CRC counts rose",
     "/var/local/orvan/smart/<ident>", "health: critical; a rise: warning", check_smart},
    {"temperature at or over the disk's warning or critical threshold", "SMART file, else disks.ini temp",
     "warning or critical", check_temperature},
    {"a pool that cannot start; a zfs pool DEGRADED, FAULTED or UNAVAIL", "disks.ini state; zpool list",
     "warning; FAULTED, UNAVAIL: critical", check_pools},
    {"a btrfs pool without redundancy (a member gone); a replace or a zfs resilver finished",
     "disks.ini fsColor, devices, fsJob; /dev", "warning; finished: notice", check_pool_redundancy},
    {"a volume unmountable after a start", "var.ini fsState, disks.ini fsStatus", "warning", check_unmountable},
    {"a disk, pool or the boot volume over its used-space percentage", "disks.ini fsSize, fsUsed; statvfs /boot",
     "warning or critical", check_space},
    {"the boot volume read-only or missing", "/proc/mounts", "critical", check_boot},
    {"the daemon restarted after it died", "/var/run/orvand.pid, var.ini mdState", "warning", check_daemon_restart},
};

// A span over the static array, valid for the whole run.
std::span<const rule> rule_table() { return rules; }

std::vector<finding> evaluate(const snapshot &before, const snapshot &now, const settings &s) {
  std::vector<finding> out;
  if (!now.valid) return out;
  // Every rule runs even when before is invalid; rules that compare states return early on an
  // invalid before themselves.
  for (const auto &r : rules) r.check(before, now, s, out);
  return out;
}

}  // namespace notify
