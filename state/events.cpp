// Events and the state files' refresh. See events.h.
#include "state/events.h"

#include <atomic>

#include "state/var.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/stream.h"

namespace {

std::atomic<ini_writer> devs_writer{nullptr};

}  // namespace

void set_devs_writer(ini_writer writer) { devs_writer = writer; }

int refresh_state_files(const char *event) {
  update_ini("disks", iwrite_disks);
  if (ini_writer devs = devs_writer) update_ini("devs", devs);
  update_ini("users", iwrite_users);
  update_ini("shares", iwrite_shares);
  update_ini("sec", iwrite_sec);
  update_ini("sec_nfs", iwrite_sec_nfs);
  update_ini("var", iwrite_var);
  if (event && *event) post_event(event);
  return 0;
}

int settle_fs_state(const char *state, const char *progress, const char *event) {
  put_var("fsState=%s", state);
  if (progress) put_var("fsProgress=%s", progress);
  return refresh_state_files(event);
}

int post_event(const char *name) {
  DBG("%s", name);
  unlocked_scope waiting(state_lock);
  unique_stream s(stream_open("exec %s %s", event_hook, name));
  while (s && stream_getline(s.get()) >= 0) {
    // each line takes the lock only for its own update, so requests go on meanwhile
    locked_scope guard(state_lock);
    set_progress(s->line);
  }
  return 0;
}
