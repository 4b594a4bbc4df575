/*
 * Decides the array's behaviour from two inputs, the recorded superblock and the devices imported
 * now, with no side effects. Per-slot judgements (match, status, role) feed a start plan, which a
 * separate check can veto. evaluate folds statuses, plan, check and any parity swap into one array
 * state for a stopped array. sync_action reads the same roles to choose between rebuilding and
 * checking.
 */
#include "rules.h"

#include <algorithm>

namespace mdsim {

// Iteration order is P then Q; sync_action's labels and its parity coverage follow this order.
static const int parity_slots[] = {parity_p, parity_q};

// A larger device with the recorded id still matches; an absent device never does, whatever its
// leftover fields hold.
bool matches(const sb_slot &rec, const slot_import &imp) {
  return imp.present && imp.id == rec.id && imp.size_kib >= rec.size_kib;
}

// An absent device reads DISK_NP_DSBL for both disabled and invalid records, so the two are told
// apart only when the device is present.
const char *slot_status(const sb_slot &rec, const slot_import &imp) {
  switch (rec.state) {
    case slot_state::none: return imp.present ? "DISK_NEW" : "DISK_NP";
    case slot_state::ok:
      if (!imp.present) return "DISK_NP_MISSING";
      return matches(rec, imp) ? "DISK_OK" : "DISK_WRONG";
    case slot_state::disabled:
      if (!imp.present) return "DISK_NP_DSBL";
      return matches(rec, imp) ? "DISK_DSBL" : "DISK_DSBL_NEW";
    case slot_state::invalid:
      if (!imp.present) return "DISK_NP_DSBL";
      return matches(rec, imp) ? "DISK_INVALID" : "DISK_DSBL_NEW";
  }
  // Reached only for a value outside the enum.
  return "DISK_NP";
}

// A disabled slot stays emulated even when its matching device is back; only an invalid record
// turns a matching device into a rebuild target, and an ok record with a wrong or absent device is
// emulated.
slot_role role_of(const sb_slot &rec, const slot_import &imp) {
  switch (rec.state) {
    case slot_state::none: return slot_role::none;
    case slot_state::ok: return matches(rec, imp) ? slot_role::direct : slot_role::emulated;
    case slot_state::invalid: return matches(rec, imp) ? slot_role::rebuild : slot_role::emulated;
    case slot_state::disabled: return slot_role::emulated;
  }
  return slot_role::none;
}

// Example: P recorded ok as id A, slot 0 now imports B, data slot 3 is disabled and imports A: the
// result is 3. Only data slots 1 to 28 are searched and the first hit wins; 0 can mean none
// because slot 0 is P, never a data slot.
int find_swap(const superblock &sb, const slot_imports &imp, int parity) {
  const sb_slot &old = sb.slot[parity];
  if (old.state != slot_state::ok || !imp[parity].present || imp[parity].id == old.id) return 0;
  for (int k = 1; k < parity_q; k++) {
    const sb_slot &d = sb.slot[k];
    if ((d.state == slot_state::disabled || d.state == slot_state::invalid) && imp[k].present &&
        imp[k].id == old.id)
      return k;
  }
  return 0;
}

static sb_slot record(const slot_import &imp, slot_state state) {
  return sb_slot{imp.id, imp.size_kib, state};
}

// The default 99 is outside 0..29, so an unset field names no slot; a null pointer names none.
static bool named(const invalid_slots *invalid, int slot) {
  return invalid && (invalid->a == slot || invalid->b == slot);
}

// Starts from a copy, so the name, counters and sync fields carry over. For an empty superblock
// every present device is recorded: without `invalid`, data slots as ok and parity as invalid, to
// be computed; with it, only the named slots as invalid.
superblock plan_start(const superblock &sb, const slot_imports &imp, const invalid_slots *invalid) {
  superblock plan = sb;
  if (sb.empty()) {
    for (int s = 0; s < slot_total; s++) {
      if (!imp[s].present) continue;
      bool trusted = invalid ? !named(invalid, s) : !is_parity(s);
      plan.slot[s] = record(imp[s], trusted ? slot_state::ok : slot_state::invalid);
    }
    return plan;
  }
  // Parity first: whether a new data disk must be cleared depends on valid parity.
  for (int p : parity_slots) {
    const sb_slot &rec = sb.slot[p];
    sb_slot &out = plan.slot[p];
    int swap = find_swap(sb, imp, p);
    if (swap) {
      // The old parity disk went to the disabled data slot and was copied to the new one.
      out = record(imp[p], slot_state::ok);
      plan.slot[swap] = record(imp[swap], slot_state::invalid);
    } else if (rec.state == slot_state::none) {
      if (imp[p].present) out = record(imp[p], slot_state::invalid);
    } else if (!imp[p].present) {
      // The record keeps its id and size, so a later import of the same disk still matches.
      out.state = slot_state::disabled;
    } else if (!matches(rec, imp[p])) {
      // A wrong device replaces the record and must be rebuilt; a matching one leaves the record,
      // state included, untouched.
      out = record(imp[p], slot_state::invalid);
    }
  }
  // True only when some parity is planned ok and its device matches; with none, a new data disk
  // has nothing to keep consistent and is recorded ok.
  bool protected_after = false;
  for (int p : parity_slots)
    if (role_of(plan.slot[p], imp[p]) == slot_role::direct) protected_after = true;
  for (int s = 1; s < parity_q; s++) {
    const sb_slot &rec = sb.slot[s];
    sb_slot &out = plan.slot[s];
    // A swap rewrote this slot with the old parity disk's id, so its id no longer equals the
    // record's.
    if (plan.slot[s].id != rec.id) continue;  // taken by a parity swap above
    if (rec.state == slot_state::none) {
      // A new disk joins as zeros: cleared unless parity has nothing to protect or it is
      // known to read as zeros already.
      if (imp[s].present)
        out = record(imp[s],
                     protected_after && !imp[s].erased ? slot_state::invalid : slot_state::ok);
    } else if (!imp[s].present) {
      out.state = slot_state::disabled;
    } else if (!matches(rec, imp[s])) {
      out = record(imp[s], slot_state::invalid);
    }
  }
  return plan;
}

// Example: D2 and D5 disabled with only P direct gives 2 emulated against 1 valid parity, so the
// start is refused. Rebuild targets count as emulated, and the checks run in a fixed order, so the
// missing-disk error wins over the size errors. `largest` covers every recorded data slot in the
// plan, present or not.
std::string check_plan(const superblock &before, const superblock &plan, const slot_imports &imp) {
  int emulated = 0, valid_parity = 0;
  uint64_t largest = 0;
  for (int s = 1; s < parity_q; s++) {
    if (plan.slot[s].state == slot_state::none) continue;
    largest = std::max(largest, plan.slot[s].size_kib);
    if (role_of(plan.slot[s], imp[s]) != slot_role::direct) emulated++;
  }
  for (int p : parity_slots)
    if (role_of(plan.slot[p], imp[p]) == slot_role::direct) valid_parity++;
  if (emulated > valid_parity) return "ERROR:TOO_MANY_MISSING_DISKS";
  for (int s = 0; s < slot_total; s++) {
    const sb_slot &was = before.slot[s];
    // Only a data slot whose recorded disk was replaced by a smaller device that the plan takes;
    // parity sizes are judged against the data instead.
    if (was.state != slot_state::none && imp[s].present && imp[s].id != was.id &&
        plan.slot[s].id == imp[s].id && imp[s].size_kib < was.size_kib && !is_parity(s))
      return "ERROR:DISK_TOO_SMALL";
  }
  for (int p : parity_slots) {
    slot_role r = role_of(plan.slot[p], imp[p]);
    if ((r == slot_role::direct || r == slot_role::rebuild) && imp[p].size_kib < largest)
      return "ERROR:PARITY_TOO_SMALL";
  }
  return "";
}

// The counts cover all slots and are filled before the started shortcut, so a started array still
// reports them. Every _DSBL status counts as disabled and also as invalid, together with
// DISK_INVALID.
evaluation evaluate(const superblock &sb, const slot_imports &imp, bool started) {
  evaluation ev;
  bool missing = false, rebuild = false, any_present = false;
  for (int s = 0; s < slot_total; s++) {
    std::string st = slot_status(sb.slot[s], imp[s]);
    if (imp[s].present) any_present = true;
    if (imp[s].present || sb.slot[s].state != slot_state::none) ev.num_disks++;
    if (st.find("_DSBL") != std::string::npos) ev.num_disabled++;
    if (st == "DISK_INVALID" || st.find("_DSBL") != std::string::npos) ev.num_invalid++;
    if (st == "DISK_NP_MISSING") {
      ev.num_missing++;
      missing = true;
    }
    if (st == "DISK_NEW") ev.num_new++;
    if (st == "DISK_WRONG" || st == "DISK_DSBL_NEW" || st == "DISK_INVALID") rebuild = true;
    ev.status[s] = st;
  }
  if (started) {
    ev.md_state = "STARTED";
    return ev;
  }
  if (sb.empty() && !any_present) {
    ev.md_state = "STOPPED";
    return ev;
  }
  // The plan uses the default rule for a new array: data slots ok, parity invalid.
  superblock plan = plan_start(sb, imp, nullptr);
  std::string error = check_plan(sb, plan, imp);
  ev.swap_p = sb.empty() ? 0 : find_swap(sb, imp, parity_p);
  ev.swap_q = sb.empty() ? 0 : find_swap(sb, imp, parity_q);
  // Precedence: a plan error, then a new array, a parity swap, a missing disk, a slot to rebuild;
  // STOPPED means a plain start.
  if (!error.empty())
    ev.md_state = error;
  else if (sb.empty())
    ev.md_state = "NEW_ARRAY";
  else if (ev.swap_p || ev.swap_q)
    ev.md_state = "SWAP_DSBL";
  else if (missing)
    ev.md_state = "DISABLE_DISK";
  else if (rebuild)
    ev.md_state = "RECON_DISK";
  else
    ev.md_state = "STOPPED";
  return ev;
}

static std::string slot_label(int s) {
  if (s == parity_p) return "P";
  if (s == parity_q) return "Q";
  std::string label = "D";
  label += std::to_string(s);
  return label;
}

// Example: D1 and Q to rebuild gives "recon D1 Q", labels in slot order with P first and Q last.
// Without rebuilds, each direct parity in P, Q order first stands in for one non-direct data slot
// and only the rest are checked: one disabled data disk with both parities direct gives "check Q",
// two give "check".
std::string sync_action(const superblock &sb, const slot_imports &imp) {
  std::string recon;
  int emulated = 0;
  for (int s = 0; s < slot_total; s++) {
    slot_role r = role_of(sb.slot[s], imp[s]);
    if (r == slot_role::rebuild) {
      recon += ' ';
      recon += slot_label(s);
    }
    if (!is_parity(s) && (r == slot_role::emulated || r == slot_role::rebuild)) emulated++;
  }
  if (!recon.empty()) return std::string("recon") += recon;
  std::string check = "check";
  for (int p : parity_slots) {
    if (role_of(sb.slot[p], imp[p]) != slot_role::direct) continue;
    if (emulated > 0)
      emulated--;  // this parity stands in for a missing disk
    else {
      check += ' ';
      check += slot_label(p);
    }
  }
  return check;
}

}  // namespace mdsim
