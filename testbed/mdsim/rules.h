// The array's rules: what each slot's status is, what a start would do and record, and
// what a parity sync would do. Pure functions of the superblock and the imports, so the
// same code answers a stopped array's "what next" and runs the start.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "superblock.h"

namespace mdsim {

struct slot_import {
  bool present = false;
  std::string name;           // kernel name under the device directory
  uint64_t first_sector = 0;  // partition start in 512-byte sectors
  uint64_t size_kib = 0;
  bool erased = false;  // factory-erased: reads as zeros
  std::string id;
};
using slot_imports = std::array<slot_import, slot_total>;

// What a slot does while the array is started. A parity slot that is "emulated" is absent.
enum class slot_role { none, direct, emulated, rebuild };

struct invalid_slots {
  int a = 99, b = 99;  // 99: none
};

struct evaluation {
  std::array<std::string, slot_total> status;
  std::string md_state;
  int num_disks = 0, num_disabled = 0, num_invalid = 0, num_missing = 0, num_new = 0;
  int swap_p = 0, swap_q = 0;
};

// The recorded device is the imported one and big enough for what is recorded.
bool matches(const sb_slot &rec, const slot_import &imp);
const char *slot_status(const sb_slot &rec, const slot_import &imp);
slot_role role_of(const sb_slot &rec, const slot_import &imp);

// The data slot whose disabled member is the old disk of parity slot `parity` (a parity
// swap), or 0.
int find_swap(const superblock &sb, const slot_imports &imp, int parity);

// The superblock that a start records. `invalid` applies to a new array only: the slots
// it names are to be rebuilt and every other slot is trusted, parity included.
superblock plan_start(const superblock &sb, const slot_imports &imp, const invalid_slots *invalid);

// "" when the planned array can run, else the "ERROR:..." state that forbids the start.
std::string check_plan(const superblock &before, const superblock &plan, const slot_imports &imp);

evaluation evaluate(const superblock &sb, const slot_imports &imp, bool started);

// What a sync would do on the array `sb` records: "recon P", "recon D1 Q", "check P Q",
// or "check" when there is nothing it could check.
std::string sync_action(const superblock &sb, const slot_imports &imp);

}  // namespace mdsim
