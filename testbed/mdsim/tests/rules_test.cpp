/*
 * Drives the array rules through small tables: slot_status and role_of for one record and import,
 * evaluate for the array state before a start, plan_start for the superblock a start would write,
 * and sync_action for the sync that plan implies. Most cases start from a three-slot array (parity
 * in slot 0, data in 1 and 2) and change one thing; slot 29 takes a second parity.
 */
#include "rules.h"

#include <gtest/gtest.h>

using namespace mdsim;

namespace {

// A present import with the given id and size; the name is the same for every test disk, so only
// id, size and erased tell disks apart.
slot_import dev(const char *id, uint64_t kib = 1000, bool erased = false) {
  slot_import i;
  i.present = true;
  i.name = "sdx";
  // Moved in from a temporary: GCC 12 at -O2 takes "= id" for an overlapping memcpy of
  // 2^63 bytes (GCC bug 105651, a false -Wrestrict).
  i.id = std::string(id);
  i.size_kib = kib;
  i.erased = erased;
  return i;
}

// A superblock record for one slot, in the order id, size in KiB, state.
sb_slot rec(const char *id, slot_state st, uint64_t kib = 1000) { return sb_slot{id, kib, st}; }

// parity "P" 2000 KiB, data "A" and "B" 1000 KiB, all good
superblock array3() {
  superblock sb;
  sb.slot[0] = rec("P", slot_state::ok, 2000);
  sb.slot[1] = rec("A", slot_state::ok);
  sb.slot[2] = rec("B", slot_state::ok);
  return sb;
}

slot_imports present3() {
  slot_imports imp;
  imp[0] = dev("P", 2000);
  imp[1] = dev("A");
  imp[2] = dev("B");
  return imp;
}

}  // namespace

// A record and import that agree in id and size give DISK_OK; a smaller size (999 against 1000) or
// another id gives DISK_WRONG, and that slot is then emulated.
TEST(Rules, SlotStatusFromRecordAndImport) {
  struct status_case {
    sb_slot rec;
    slot_import imp;
    const char *status;
    slot_role role;
  } cases[] = {
      {sb_slot{}, slot_import{}, "DISK_NP", slot_role::none},
      {sb_slot{}, dev("A"), "DISK_NEW", slot_role::none},
      {rec("A", slot_state::ok), dev("A"), "DISK_OK", slot_role::direct},
      {rec("A", slot_state::ok), dev("A", 999), "DISK_WRONG", slot_role::emulated},
      {rec("A", slot_state::ok), dev("C"), "DISK_WRONG", slot_role::emulated},
      {rec("A", slot_state::ok), slot_import{}, "DISK_NP_MISSING", slot_role::emulated},
      {rec("A", slot_state::disabled), dev("A"), "DISK_DSBL", slot_role::emulated},
      {rec("A", slot_state::disabled), slot_import{}, "DISK_NP_DSBL", slot_role::emulated},
      {rec("A", slot_state::disabled), dev("C"), "DISK_DSBL_NEW", slot_role::emulated},
      {rec("A", slot_state::invalid), dev("A"), "DISK_INVALID", slot_role::rebuild},
      {rec("A", slot_state::invalid), slot_import{}, "DISK_NP_DSBL", slot_role::emulated},
      {rec("A", slot_state::invalid), dev("C"), "DISK_DSBL_NEW", slot_role::emulated},
  };
  // Each case checks both outputs, tagged with its expected status so a failing row is named.
  for (const auto &c : cases) {
    EXPECT_STREQ(slot_status(c.rec, c.imp), c.status) << c.status;
    EXPECT_EQ(role_of(c.rec, c.imp), c.role) << c.status;
  }
}

// Each row edits a fresh three-slot array and names the state evaluate reports and the sync a
// start would run; while the single parity covers a slot, the action is a bare check.
TEST(Rules, StoppedStateSaysWhatAStartDoes) {
  struct state_case {
    const char *what;
    void (*edit)(superblock &, slot_imports &);
    const char *state;
    const char *action;
  } cases[] = {
      {"all good", [](superblock &, slot_imports &) {}, "STOPPED", "check P"},
      {"missing data disk", [](superblock &, slot_imports &i) { i[2] = slot_import{}; },
       "DISABLE_DISK", "check"},
      {"missing parity", [](superblock &, slot_imports &i) { i[0] = slot_import{}; },
       "DISABLE_DISK", "check"},
      {"two missing, one parity",
       [](superblock &, slot_imports &i) { i[1] = i[2] = slot_import{}; },
       "ERROR:TOO_MANY_MISSING_DISKS", "check"},
      {"replacement",
       [](superblock &s, slot_imports &i) {
         s.slot[2].state = slot_state::disabled;
         // 1500 KiB is at least the 1000 the disabled slot recorded, so slot 2 is rebuilt onto
         // disk C.
         i[2] = dev("C", 1500);
       },
       "RECON_DISK", "recon D2"},
      {"wrong disk", [](superblock &, slot_imports &i) { i[1] = dev("C"); }, "RECON_DISK",
       "recon D1"},
      {"replacement too small",
       [](superblock &s, slot_imports &i) {
         s.slot[2].state = slot_state::disabled;
         // 999 KiB is below the 1000 the slot held, so evaluate reports an error, though the plan
         // still names the rebuild.
         i[2] = dev("C", 999);
       },
       "ERROR:DISK_TOO_SMALL", "recon D2"},
      {"new data disk larger than parity",
       [](superblock &, slot_imports &i) { i[3] = dev("C", 3000); }, "ERROR:PARITY_TOO_SMALL",
       "recon D3"},
      {"new data disk", [](superblock &, slot_imports &i) { i[3] = dev("C"); }, "STOPPED",
       "recon D3"},
      {"new erased data disk", [](superblock &, slot_imports &i) { i[3] = dev("C", 1000, true); },
       "STOPPED", "check P"},
      {"new second parity", [](superblock &, slot_imports &i) { i[29] = dev("Q", 2000); },
       "STOPPED", "recon Q"},
      {"interrupted rebuild",
       [](superblock &s, slot_imports &) { s.slot[1].state = slot_state::invalid; }, "RECON_DISK",
       "recon D1"},
      {"disabled disk still there",
       [](superblock &s, slot_imports &) { s.slot[1].state = slot_state::disabled; }, "STOPPED",
       "check"},
      {"parity swap",
       [](superblock &s, slot_imports &i) {
         // The old parity disk now sits in data slot 1 and a larger disk in slot 0: the state is
         // SWAP_DSBL and slot 1 is rebuilt.
         s.slot[1].state = slot_state::disabled;
         i[1] = dev("P", 2000);
         i[0] = dev("BIG", 4000);
       },
       "SWAP_DSBL", "recon D1"},
  };
  // Each row starts from fresh copies, so no edit carries into the next row.
  for (const auto &c : cases) {
    superblock sb = array3();
    slot_imports imp = present3();
    c.edit(sb, imp);
    evaluation ev = evaluate(sb, imp, false);
    EXPECT_EQ(ev.md_state, c.state) << c.what;
    // With a null invalid_slots pointer the plan follows only what was found on the disks.
    EXPECT_EQ(sync_action(plan_start(sb, imp, nullptr), imp), c.action) << c.what;
  }
}

// A blank superblock with four disks present counts all four as new; parity slots 0 and 29 are
// planned invalid and rebuilt, while the data slots stay ok.
TEST(Rules, NewArrayTrustsDataAndSyncsParityUnlessToldOtherwise) {
  superblock fresh;
  slot_imports imp = present3();
  imp[29] = dev("Q", 2000);
  evaluation ev = evaluate(fresh, imp, false);
  EXPECT_EQ(ev.md_state, "NEW_ARRAY");
  EXPECT_EQ(ev.num_new, 4);
  superblock plan = plan_start(fresh, imp, nullptr);
  EXPECT_EQ(plan.slot[0].state, slot_state::invalid);
  EXPECT_EQ(plan.slot[29].state, slot_state::invalid);
  EXPECT_EQ(plan.slot[1].state, slot_state::ok);
  EXPECT_EQ(sync_action(plan, imp), "recon P Q");
  EXPECT_EQ(plan.num_disks(), 4);

  // 99 is beyond the last slot, 29, so neither entry marks a slot and both parities are only
  // checked.
  invalid_slots none{99, 99};
  EXPECT_EQ(sync_action(plan_start(fresh, imp, &none), imp), "check P Q");
  // Naming data slot 2 instead rebuilds that slot, and the action mentions only D2.
  invalid_slots data{2, 99};
  EXPECT_EQ(sync_action(plan_start(fresh, imp, &data), imp), "recon D2");

  EXPECT_EQ(evaluate(fresh, slot_imports{}, false).md_state, "STOPPED");
  imp[0] = dev("P", 500);
  // 500 KiB of parity is smaller than the 1000 KiB data disks.
  EXPECT_EQ(evaluate(fresh, imp, false).md_state, "ERROR:PARITY_TOO_SMALL");
}

// Slot 1 is missing and slot 2 holds replacement C under a disabled record: two slots to cover.
TEST(Rules, StartRecordsWhatWasFound) {
  superblock sb = array3();
  slot_imports imp = present3();
  imp[1] = slot_import{};
  imp[2] = dev("C", 1200);
  sb.slot[2].state = slot_state::disabled;
  // one missing and one replacement with one parity: too many
  EXPECT_EQ(evaluate(sb, imp, false).md_state, "ERROR:TOO_MANY_MISSING_DISKS");
  // A second parity, present and recorded, allows two covered slots.
  imp[29] = dev("Q", 2000);
  sb.slot[29] = rec("Q", slot_state::ok, 2000);
  EXPECT_EQ(evaluate(sb, imp, false).md_state, "DISABLE_DISK");
  // The plan keeps slot 1 disabled and records C's id and size in slot 2, marked invalid until
  // rebuilt.
  superblock plan = plan_start(sb, imp, nullptr);
  EXPECT_EQ(plan.slot[1].state, slot_state::disabled);
  EXPECT_EQ(plan.slot[2].id, "C");
  EXPECT_EQ(plan.slot[2].size_kib, 1200u);
  EXPECT_EQ(plan.slot[2].state, slot_state::invalid);
  EXPECT_EQ(sync_action(plan, imp), "recon D2");
  // Evaluated as started against the plan, only slots 1 and 2 are not ok, so num_invalid at 2
  // counts the disabled slot as well.
  evaluation started = evaluate(plan, imp, true);
  EXPECT_EQ(started.md_state, "STARTED");
  EXPECT_EQ(started.status[1], "DISK_NP_DSBL");
  EXPECT_EQ(started.status[2], "DISK_INVALID");
  EXPECT_EQ(started.num_disabled, 1);
  EXPECT_EQ(started.num_invalid, 2);
}

// swap_p names the data slot that takes the old parity disk (2) and swap_q stays 0; the plan puts
// the larger disk in slot 0 as ok and marks the moved parity disk invalid in slot 2.
TEST(Rules, ParitySwapNamesTheDataSlot) {
  superblock sb = array3();
  sb.slot[2].state = slot_state::disabled;
  slot_imports imp = present3();
  imp[2] = dev("P", 2000);
  imp[0] = dev("BIG", 4000);
  evaluation ev = evaluate(sb, imp, false);
  EXPECT_EQ(ev.swap_p, 2);
  EXPECT_EQ(ev.swap_q, 0);
  superblock plan = plan_start(sb, imp, nullptr);
  EXPECT_EQ(plan.slot[0].id, "BIG");
  EXPECT_EQ(plan.slot[0].state, slot_state::ok);
  EXPECT_EQ(plan.slot[2].id, "P");
  EXPECT_EQ(plan.slot[2].state, slot_state::invalid);
}
