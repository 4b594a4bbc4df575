// diskState.N is a small bit set: 1 the slot is in the array, 2 its contents are valid,
// 4 it is enabled (has or stands for a device). So 7 is a good disk, 5 one whose contents
// are being rebuilt or wait for it, 1 a disabled one, 0 an unused slot.
#include "mdstat.h"

#include <cstdio>
#include <mutex>

#include "array.h"

namespace mdsim {
namespace {

// Appends one key=value line.
void put(std::string &out, const char *key, const std::string &value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void put(std::string &out, const char *key, uint64_t value) {
  put(out, key, std::to_string(value));
}

// A per-slot key carries the slot as a suffix: key diskSize with slot 3 gives diskSize.3.
void put_slot(std::string &out, const char *key, int slot, const std::string &value) {
  char k[64];
  snprintf(k, sizeof k, "%s.%d", key, slot);
  put(out, k, value);
}

// Maps a slot's state to the diskState bit set described above; none gives 0.
int disk_state(slot_state s) {
  switch (s) {
    case slot_state::ok: return 7;
    case slot_state::invalid: return 5;
    case slot_state::disabled: return 1;
    case slot_state::none: break;
  }
  return 0;
}

}  // namespace

// The whole status is built under io, so the evaluation, the sync state, the superblock and every
// slot's lines describe one moment of the array.
std::string mdstat_text() {
  md_array &a = array();
  std::lock_guard lock(a.io);
  evaluation ev = evaluate(a.sb, a.imports, a.started);
  const sync_state &sync = a.sync;
  std::string action;
  uint64_t size = 0;
  // Started: a running sync reports its own action and size; otherwise the action and size the
  // array would sync now.
  if (a.started) {
    action = sync.running ? sync.action : sync_action(a.sb, a.imports);
    size = sync.running ? sync.size : sync_size();
  } else {
    // Stopped: the action comes from the superblock a start would record with the current imports,
    // and the size is that plan's largest slot, in bytes.
    superblock plan = plan_start(a.sb, a.imports, nullptr);
    action = sync_action(plan, a.imports);
    // A slot of size_kib 1000 gives 1024000 bytes, shown later as mdResyncSize=1000.
    for (const sb_slot &s : plan.slot) size = std::max(size, s.size_kib * 1024);
  }
  std::string out;
  out.reserve(16384);
  put(out, "mdVersion", md_version);
  put(out, "mdState", ev.md_state);
  put(out, "mdNumDisks", ev.num_disks);
  put(out, "mdNumDisabled", ev.num_disabled);
  put(out, "mdNumInvalid", ev.num_invalid);
  put(out, "mdNumMissing", ev.num_missing);
  put(out, "mdNumNew", ev.num_new);
  put(out, "mdSwapP", ev.swap_p);
  put(out, "mdSwapQ", ev.swap_q);
  // A paused sync keeps its position and correct flag, but mdResync, mdResyncDt and mdResyncDb
  // read 0.
  bool active = sync.running && !sync.paused;
  put(out, "mdResync", active ? sync.size / 1024 : 0);
  put(out, "mdResyncPos", sync.running ? sync.pos / 1024 : 0);
  put(out, "mdResyncSize", size / 1024);
  put(out, "mdResyncCorr", sync.running && sync.correct ? 1 : 0);
  put(out, "mdResyncAction", action);
  put(out, "mdResyncDt", active ? sync.dt : 0);
  put(out, "mdResyncDb", active ? sync.db : 0);
  const superblock &sb = a.sb;
  put(out, "sbName", sb.name);
  put(out, "sbVersion", md_version);
  put(out, "sbUpdated", std::to_string(sb.updated));
  put(out, "sbEvents", sb.events);
  put(out, "sbState", std::to_string(sb.state));
  put(out, "sbSynced", std::to_string(sb.synced));
  put(out, "sbSynced2", std::to_string(sb.synced2));
  // While a sync runs, its live error count stands in for the one the superblock recorded.
  put(out, "sbSyncErrs", sync.running ? sync.errs : sb.sync_errs);
  put(out, "sbSyncExit", std::to_string(sb.sync_exit));
  put(out, "sbNumDisks", sb.num_disks());
  // Every slot, used or not, gets the same set of keys, from slot 0 to slot_total - 1.
  for (int s = 0; s < slot_total; s++) {
    const sb_slot &rec = sb.slot[s];
    const slot_import &imp = a.imports[s];
    uint64_t reads = 0, writes = 0;
    // Counters are read only for an imported member; member_counters may replace them with the
    // kernel's own numbers.
    if (imp.present) member_counters(a.members[s], reads, writes);
    // diskName names the array device only while it is served, else it is empty.
    put_slot(out, "diskName", s, serves_device(s) ? "md" + std::to_string(s) + "p1" : "");
    put_slot(out, "diskId", s, rec.id);
    put_slot(out, "diskSize", s, std::to_string(rec.size_kib));
    put_slot(out, "diskState", s, std::to_string(disk_state(rec.state)));
    put_slot(out, "rdevStatus", s, ev.status[s]);
    put_slot(out, "rdevName", s, imp.present ? imp.name : "");
    put_slot(out, "rdevId", s, imp.present ? imp.id : "");
    put_slot(out, "rdevSize", s, std::to_string(imp.present ? imp.size_kib : 0));
    put_slot(out, "rdevNumErrors", s, std::to_string(imp.present ? a.members[s].errors : 0));
    put_slot(out, "rdevReads", s, std::to_string(reads));
    put_slot(out, "rdevWrites", s, std::to_string(writes));
  }
  return out;
}

}  // namespace mdsim
