// Pool configuration. See pool_config.h.
#include "pools/pool_config.h"

#include <cstring>
#include <string>

#include "devices/partition.h"
#include "state/config.h"
#include "state/var.h"
#include "util/log.h"

namespace {

constexpr const char *subpool_kinds[] = {"special", "logs", "dedup", "cache", "spares"};

}  // namespace

const char *subpool_kind(const char *name) {
  if (!name) return nullptr;
  const char *tilde = strrchr(name, '~');
  if (!tilde) return nullptr;
  for (const char *kind : subpool_kinds)
    if (strcmp(tilde + 1, kind) == 0) return kind;
  return nullptr;
}

const char *next_subpool_kind(int slot, const char *pool) {
  if (slot <= 0 || slot >= slot_count) return nullptr;
  const char *ident = get_var("diskIdent.%i", slot);
  if (!ident) return nullptr;
  size_t len = strlen(pool);
  if (strncmp(ident, pool, len) != 0 || ident[len] != '~') return nullptr;
  // The kind must be all that follows: "pool~a~cache" is no subpool of "pool".
  const char *kind = subpool_kind(ident);
  return kind && strcmp(ident + len + 1, kind) == 0 ? kind : nullptr;
}

std::string disk_blkid_fsType(int slot, std::string *uuid, int *luks) {
  const char *ident = get_var("diskIdent.%i", slot);
  int slots = total_pool_slots(slot, ident ? ident : "");
  for (int i = slot; i < slot + slots; i++) {
    const char *mapped = get_var("diskNameMapped.%i", i);
    if (!mapped || !*mapped) continue;
    std::string name = mapped;
    std::string type = blkid_fsType(name.c_str(), uuid);
    if (type.empty()) continue;
    if (luks) *luks = name.find("mapper/") != std::string::npos;
    return type;
  }
  return "";
}

int total_pool_slots(int slot, const char *name) {
  int total = get_var_int("diskSlots.%i", slot);
  if (subpool_kind(name)) return total;
  while (next_subpool_kind(slot + total, name)) {
    int more = get_var_int("diskSlots.%i", slot + total);
    // A subpool slot without members would otherwise be counted forever.
    if (more <= 0) break;
    total += more;
  }
  return total;
}

int put_pool_settings(int slot) {
  if (is_array_slot(slot)) return put_disk_settings();
  INFO("%s: pool settings not supported yet", NEED_VAR("diskIdent.%i", slot));
  return -1;
}

int put_pool_settings_mult(int slot, int slots) {
  if (is_array_slot(slot)) return put_disk_settings();
  (void)slots;
  return put_pool_settings(slot);
}
