// File-system types. See fs_types.h.
#include "pools/fs_types.h"

#include <string>

#include "state/var.h"

// Linear, exact and case-sensitive, so "luks:xfs" or "XFS" give nullptr.
const fs_type *fs_type_of(std::string_view name) {
  for (const fs_type &t : fs_types)
    if (t.name == name) return &t;
  return nullptr;
}

const fs_type *disk_fs(int slot, int *encrypted) {
  std::string type;
  if (!disk_fs_type(slot, &type, encrypted)) return nullptr;
  return fs_type_of(type);
}

// Stops at the first row with that id and tests whether its name occurs anywhere in stored;
// "luks:zfs" matches zfs.
bool fs_type_names(std::string_view stored, fs_id id) {
  for (const fs_type &t : fs_types)
    if (t.id == id) return stored.find(t.name) != std::string_view::npos;
  return false;
}
