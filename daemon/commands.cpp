// The command table and its dispatcher. See commands.h.
#include "daemon/commands.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "array/adopt.h"
#include "array/maintenance.h"
#include "array/md.h"
#include "array/start.h"
#include "array/status.h"
#include "daemon/query.h"
#include "daemon/request.h"
#include "daemon/script.h"
#include "devices/inventory.h"
#include "devices/luks.h"
#include "devices/spin.h"
#include "pools/pool_config.h"
#include "pools/pool_facts.h"
#include "pools/volume.h"
#include "shares/exports.h"
#include "shares/services.h"
#include "shares/share_access.h"
#include "shares/user_shares.h"
#include "shares/users.h"
#include "state/events.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/log.h"
#include "util/worker.h"

namespace {

// Each name maps to one routine that takes the action's value. cmdCheckSync and cmdCheckClear are
// aliases that run cmdCheckCorrect, and "debug" runs init_debugging.
constexpr command commands[] = {
    {"cmdStatus", cmdStatus},
    {"cmdInit", cmdInit},
    {"cmdStart", cmdStart},
    {"cmdStop", cmdStop},
    {"cmdFormat", cmdFormat},
    {"cmdCopy", cmdCopy},
    {"cmdNoCopy", cmdNoCopy},
    {"cmdSpinupAll", cmdSpinupAll},
    {"cmdSpindownAll", cmdSpindownAll},
    {"cmdSpinup", cmdSpinup},
    {"cmdSpindown", cmdSpindown},
    {"cmdHotplug", cmdHotplug},
    {"cmdWipefs", cmdWipefs},
    {"cmdCryptsetup", cmdCryptsetup},
    {"cmdCheck", cmdCheck},
    {"cmdNoCheck", cmdNoCheck},
    {"cmdCheckCorrect", cmdCheckCorrect},
    {"cmdCheckNoCorrect", cmdCheckNoCorrect},
    {"cmdCheckSync", cmdCheckCorrect},
    {"cmdCheckClear", cmdCheckCorrect},
    {"cmdCheckResume", cmdCheckResume},
    {"cmdCheckPause", cmdCheckPause},
    {"cmdCheckCancel", cmdCheckCancel},
    {"clearStatistics", clearStatistics},
    {"changeNames", changeNames},
    {"changePorts", changePorts},
    {"changeSlots", changeSlots},
    {"changeShare", changeShare},
    {"changeDisk", changeDisk},
    {"changeDevice", changeDevice},
    {"changeShareSecurity", changeShareSecurity},
    {"changeShareSecurityNFS", changeShareSecurityNFS},
    {"changeShareAccess", changeShareAccess},
    {"changeShareAccessNFS", changeShareAccessNFS},
    {"cmdUserEdit", cmdUserEdit},
    {"cmdUserAdd", cmdUserAdd},
    {"cmdUserApply", cmdUserApply},
    {"cmdUserChange", cmdUserChange},
    {"cmdUserDelete", cmdUserDelete},
    {"cmdEditShare", cmdEditShare},
    {"cmdShareAdd", cmdShareAdd},
    {"cmdShareDelete", cmdShareDelete},
    {"cmdShareApply", cmdShareApply},
    {"cmdJoinDomain", cmdJoinDomain},
    {"cmdLeaveDomain", cmdLeaveDomain},
    {"setDateTime", setDateTime},
    {"changeShuttle", changeShuttle},
    {"cmdStartShuttle", cmdStartShuttle},
    {"cmdStopShuttle", cmdStopShuttle},
    {"cmdPoolJobCancel", cmdPoolJobCancel},
    {"debug", init_debugging},
};

}  // namespace

// A linear search by exact, case-sensitive name, where the first matching entry wins; an unknown
// name gives nullptr.
const command *find_command(const char *name) {
  for (const command &c : commands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// This is a variable, not a function, so other code may replace what runs after a successful
// command. By default the pools' facts are marked changed before status and the state files are
// refreshed.
void (*refresh_after_command)() = [] {
  // A command may have changed what the pools' tools answer.
  pool_facts_changed();
  get_status(0);
  refresh_state_files(nullptr);
};

// Every name gets the same handler, orvan_cmd, which finds the routine again by name when the
// action arrives.
void register_commands() {
  for (const command &c : commands) register_action(c.name, orvan_cmd);
}

// Returns -1 for a name not in the table and otherwise passes the routine's result on. 0 is a
// command finished here and 1 one handed to a worker; anything else comes back unchanged, with no
// refresh.
int orvan_cmd(const char *name, const char *value) {
  const command *c = find_command(name);
  if (!c) return -1;
  DBG("%s\n", name);
  // The count is read before the routine runs, so the wait below can tell whether a worker this
  // routine started has begun since.
  uint64_t begun = workers_begun();
  int rc = c->routine(value);
  // Only a routine that completed on this request gets fsProgress put and the state refreshed
  // before the request returns.
  if (rc == 0) {
    put_var("fsProgress=");
    refresh_after_command();
    return 0;
  }
  // Returns 0 whether the worker began within the two seconds or not.
  if (rc == 1) {
    // The worker waits for the lock this request holds: return as soon as it has begun
    // (it owns the connection then), and never wait longer than a hand-over ever took.
    wait_for_worker(begun, std::chrono::seconds(2));
    return 0;
  }
  return rc;
}
