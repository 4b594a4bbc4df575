/*
 * Runs a parity sync, rebuilding or checking parity, on a background thread. sync_start picks the
 * action with sync_action, resets the shared sync_state, records the start in the superblock and
 * launches sync_main. sync_main walks the array in chunk_bytes steps while holding the array's io
 * lock, and ends by recording the outcome. sync_pause and sync_cancel only set flags under that
 * lock, which sync_main reads between chunks and while it waits.
 */
#include "sync.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "array.h"
#include "log.h"

namespace mdsim {

// Samples at most once a second. Example: 1500 ms after the mark and 3 MiB further, dt is 1 s and
// db 3072 KiB.
static void measure(sync_state &s) {
  int64_t now = now_ms();
  if (now - s.mark_ms < 1000) return;
  s.dt = (now - s.mark_ms) / 1000;
  s.db = (s.pos - s.mark_pos) / 1024;
  s.mark_ms = now;
  s.mark_pos = s.pos;
}

static void sync_main() {
  md_array &a = array();
  uint64_t mismatches = 0;
  int exit = 0;
  int64_t since = now_ms();
  uint64_t moved = 0;  // bytes since `since`, for the speed limit
  std::unique_lock lock(a.io);
  for (;;) {
    if (a.sync.paused && !a.sync_cancel) {
      a.sync_cv.wait(lock, [&] { return !a.sync.paused || a.sync_cancel; });
      // Reset after a pause, so paused time neither counts toward the speed budget nor allows a
      // burst afterwards.
      since = now_ms();
      moved = 0;
    }
    if (a.sync_cancel) {
      exit = -4;
      break;
    }
    // The whole range is done and exit stays 0; the other exits are -4 for a cancel and -5 for an
    // I/O error, as the superblock records them.
    if (a.sync.pos >= a.sync.size) break;
    // The last chunk is the remainder when the size is not a multiple of chunk_bytes.
    size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, a.sync.size - a.sync.pos));
    if (sync_chunk(a.sync.pos, len, a.sync.correct, mismatches) < 0) {
      logf(LOG_ERR, "md: sync: I/O error at %llu", static_cast<unsigned long long>(a.sync.pos));
      exit = -5;
      break;
    }
    a.sync.pos += len;
    a.sync.errs = mismatches;
    moved += len;
    measure(a.sync);
    // Someone waits for io (status, file I/O): let them in before the next chunk. The wait
    // for them to take it is bounded, so a steady stream of requests slows a sync but
    // never stops it.
    if (a.io.wanted()) {
      lock.unlock();
      for (int i = 0; i < 1000 && a.io.wanted(); i++) std::this_thread::yield();
      lock.lock();
    }
    // Above the speed limit: wait, a little at a time, so pause and cancel stay prompt.
    while (uint64_t speed = a.tuning.sync_speed_kib) {
      // Milliseconds the bytes moved should take at speed KiB/s. Example: 4 MiB at 1024 KiB/s is
      // due at 4000 ms; at 2500 ms elapsed the loop sleeps 1500 ms in 100 ms waits. The limit is
      // reread each pass, so setting it to 0 ends the wait.
      int64_t due = static_cast<int64_t>(moved / 1024 * 1000 / speed);
      int64_t ahead = due - (now_ms() - since);
      if (ahead <= 0 || a.sync_cancel || a.sync.paused) break;
      a.sync_cv.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(ahead, 100)));
    }
  }
  a.sync.running = false;
  a.sync.paused = false;
  // Recorded for every exit; rebuild slots become ok only when the sync completed, so a cancelled
  // or failed one leaves them invalid for the next sync.
  a.sb.synced2 = time(nullptr);
  a.sb.sync_errs = mismatches;
  a.sb.sync_exit = exit;
  if (exit == 0)
    for (int s = 0; s < slot_total; s++)
      if (a.run[s].role == slot_role::rebuild) a.sb.slot[s].state = slot_state::ok;
  apply_runtime();
  save_superblock();
  logf(LOG_INFO, "md: sync done: %s, exit %d, %llu errors", a.sync.action.c_str(), exit,
       static_cast<unsigned long long>(mismatches));
}

int sync_start(std::string_view option) {
  md_array &a = array();
  std::unique_lock lock(a.io);
  if (!a.started) return -EINVAL;
  // While a sync runs only "resume" is accepted: it clears the pause and wakes the waiting thread.
  if (a.sync.running) {
    if (option != "resume") return -EBUSY;
    a.sync.paused = false;
    a.sync_cv.notify_all();
    return 0;
  }
  if (option == "resume") return 0;  // nothing paused: nothing to resume
  // Any option other than "nocorrect" corrects.
  bool correct = option != "nocorrect";
  std::string action = sync_action(a.sb, a.imports);
  if (action.starts_with("recon") && !correct) {
    logf(LOG_ERR, "md: check nocorrect refused: %s pending", action.c_str());
    return -EINVAL;
  }
  // A bare "check" means no parity could be checked, so no thread starts.
  if (action == "check") {
    logf(LOG_INFO, "md: nothing to check");
    return 0;
  }
  // running turns false only in sync_main's tail, which keeps io until it returns, so seeing it
  // false here means the old thread has only to exit and the join does not wait on this lock.
  if (a.sync_thread.joinable()) a.sync_thread.join();  // ended: it only returns
  sync_state &s = a.sync;
  s = sync_state();
  s.running = true;
  s.correct = correct;
  s.action = action;
  s.size = sync_size();
  s.mark_ms = now_ms();
  a.sync_cancel = false;
  for (int i = 0; i < slot_total; i++) a.run[i].rebuilt = 0;
  a.sb.synced = time(nullptr);
  // synced2 of 0 marks the sync as running in the saved file; syncExit keeps the previous value
  // until this sync ends.
  a.sb.synced2 = 0;
  a.sb.sync_errs = 0;
  save_superblock();
  logf(LOG_INFO, "md: sync start: %s%s", action.c_str(), correct ? "" : " (nocorrect)");
  a.sync_thread = std::thread(sync_main);
  return 0;
}

void sync_pause() {
  md_array &a = array();
  std::lock_guard lock(a.io);
  if (a.sync.running) {
    a.sync.paused = true;
    logf(LOG_INFO, "md: sync paused");
  }
}

void sync_cancel() {
  md_array &a = array();
  {
    std::lock_guard lock(a.io);
    // The notify wakes both the pause wait and the speed-limit wait so the thread sees the flag
    // promptly.
    if (a.sync.running) a.sync_cancel = true;
    a.sync_cv.notify_all();
  }
  // Joined outside the lock, because sync_main needs io to finish; a thread that already ended is
  // joined too.
  if (a.sync_thread.joinable()) a.sync_thread.join();
  std::lock_guard lock(a.io);
  a.sync_cancel = false;
}

}  // namespace mdsim
