// The history of parity runs. See history.h.
#include "array/history.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "state/ini.h"
#include "state/var.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/log.h"
#include "util/number.h"

const char *sync_outcome(int exit) {
  return exit == 0 ? "finished" : exit == -4 ? "cancelled" : "failed";
}

// The action is the driver's own short word ("check P"); anything that could end a line or
// break the file is left out, so a line always reads back as one run.
static std::string clean_action(std::string_view action) {
  std::string out;
  for (char c : action)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"') out += c;
  // The cleaned action is kept to at most 64 bytes.
  return out.substr(0, 64);
}

// The action comes last so that parse_history_line can take six words and keep the whole rest,
// spaces included, as the action.
std::string history_line(const sync_run &run) {
  return std::to_string(run.end) + ' ' + std::to_string(run.seconds) + ' ' +
         std::to_string(run.kib) + ' ' + std::to_string(run.errors) + ' ' +
         std::to_string(run.exit) + ' ' + (run.correct ? '1' : '0') + ' ' +
         clean_action(run.action);
}

// The next space-separated word of `rest`, taken off it.
static std::string_view take_word(std::string_view &rest) {
  size_t sp = rest.find(' ');
  std::string_view word = rest.substr(0, sp);
  // With no space left the whole remainder is the word and rest becomes empty, so any further word
  // comes back empty.
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return word;
}

std::optional<sync_run> parse_history_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string_view rest = line;
  // The 0 bounds end and seconds from below; correct is bounded to 0 or 1.
  auto end = parse_number<int64_t>(take_word(rest), 0);
  auto seconds = parse_number<int64_t>(take_word(rest), 0);
  auto kib = parse_number<uint64_t>(take_word(rest));
  auto errors = parse_number<uint64_t>(take_word(rest));
  auto exit = parse_number<int>(take_word(rest));
  auto correct = parse_number<int>(take_word(rest), 0, 1);
  // One field that does not parse drops the whole line; the action is not checked and may be
  // empty.
  if (!end || !seconds || !kib || !errors || !exit || !correct) return std::nullopt;
  sync_run run;
  run.end = *end;
  run.seconds = *seconds;
  run.kib = *kib;
  run.errors = *errors;
  run.exit = *exit;
  run.correct = *correct == 1;
  // Cleaned again, so a line read back cannot bring a quote or a control byte into checks.ini.
  run.action = clean_action(rest);
  return run;
}

std::vector<sync_run> read_history(const char *path) {
  std::vector<sync_run> runs;
  unique_file f(fopen(path, "re"));
  if (!f) {
    if (errno != ENOENT) ERR("fopen: %s", path);
    return runs;
  }
  char line[256];
  while (fgets(line, sizeof line, f.get())) {
    // No newline before end of file means the line did not fit in the buffer: the rest of it is
    // consumed so that its tail is not parsed as a line of its own.
    if (!strchr(line, '\n') && !feof(f.get())) {  // longer than any line of ours: skip it
      int c;
      while ((c = fgetc(f.get())) != EOF && c != '\n') {
      }
      continue;
    }
    if (auto run = parse_history_line(line)) runs.push_back(std::move(*run));
  }
  // A longer file is trimmed from the front, so only the newest history_max runs remain.
  if (runs.size() > history_max) runs.erase(runs.begin(), runs.end() - history_max);
  return runs;
}

int write_history(const char *path, const std::vector<sync_run> &runs) {
  atomic_file out;
  if (int rc = out.open(path); rc < 0) {
    errno = -rc;
    ERR("fopen: %s", out.temp_path().c_str());
    return -1;
  }
  // With 105 runs, first is 5 and runs 5 to 104 are written.
  size_t first = runs.size() > history_max ? runs.size() - history_max : 0;
  for (size_t i = first; i < runs.size(); i++)
    fprintf(out.file(), "%s\n", history_line(runs[i]).c_str());
  return out.commit(__func__) == 0 ? 0 : -1;
}

std::optional<sync_run> sync_ended(sync_watch &watch, const sync_status &now,
                                   const sync_run *newest) {
  if (now.pos > 0) {  // running (or paused): remember how far it got
    // A different start time means a new run, so the watcher is reset before it takes the new
    // figures.
    if (watch.started != now.synced) watch = sync_watch();
    watch.started = now.synced;
    watch.pos = now.pos;
    watch.size = now.size;
    watch.correct = now.correct;
    watch.action = now.action;
    return std::nullopt;
  }
  // While a run goes on its end is 0, so an end before the start or no start at all means nothing
  // has ended.
  if (now.synced <= 0 || now.synced2 < now.synced) return std::nullopt;  // none ended
  // The newest entry matches when both its end and its start (end minus seconds) agree: end 5000
  // with seconds 1200 matches synced 3800 and synced2 5000.
  if (newest && newest->end == now.synced2 && newest->end - newest->seconds == now.synced)
    return std::nullopt;  // recorded already (before a restart, too)
  // The watcher's figures are used only when they belong to this run's start; otherwise the
  // status's own values stand.
  bool seen = watch.started == now.synced;
  sync_run run;
  run.end = now.synced2;
  run.seconds = now.synced2 - now.synced;
  run.errors = now.errors;
  run.exit = now.exit;
  // A finished run went through all of it; a cancelled one as far as it was last seen.
  run.kib = now.exit == 0 ? (seen && watch.size ? watch.size : now.size) : seen ? watch.pos : 0;
  run.correct = seen ? watch.correct : now.correct;
  run.action = seen && !watch.action.empty() ? watch.action : now.action;
  // Reset, so the next run starts with an empty watcher.
  watch = sync_watch();
  return run;
}

namespace {
// The history held in memory, oldest first, the watcher and the loaded flag, all used by
// note_sync_history.
std::vector<sync_run> history;
sync_watch watch;
bool loaded = false;
}  // namespace

// A missing or unparsable value reads as 0.
static uint64_t var_u64(const char *key) {
  const char *v = get_var("%s", key);
  auto n = v ? parse_number<uint64_t>(v) : std::nullopt;
  return n ? *n : 0;
}

static int64_t var_i64(const char *key) {
  const char *v = get_var("%s", key);
  auto n = v ? parse_number<int64_t>(v) : std::nullopt;
  return n ? *n : 0;
}

void note_sync_history() {
  bool changed = false;
  if (!loaded) {
    loaded = true;
    history = read_history(parity_history_path);
    changed = true;  // publish what the boot volume holds
  }
  sync_status now;
  now.synced = var_i64("sbSynced");
  now.synced2 = var_i64("sbSynced2");
  now.exit = static_cast<int>(var_i64("sbSyncExit"));
  now.errors = var_u64("sbSyncErrs");
  now.pos = var_u64("mdResyncPos");
  now.size = var_u64("mdResyncSize");
  now.correct = var_u64("mdResyncCorr") != 0;
  now.action = var_text("mdResyncAction");
  // The newest recorded run is passed in, so that the first read after a restart does not record
  // the same run again.
  if (auto run = sync_ended(watch, now, history.empty() ? nullptr : &history.back())) {
    INFO("parity history: %s %s after %llds, %llu errors", run->action.c_str(),
         sync_outcome(run->exit), static_cast<long long>(run->seconds),
         static_cast<unsigned long long>(run->errors));
    history.push_back(std::move(*run));
    // Runs are added one at a time, so dropping the single oldest keeps the cap.
    if (history.size() > history_max) history.erase(history.begin());
    write_history(parity_history_path, history);
    changed = true;
  }
  // checks.ini is rewritten only on the first call or after a run was added.
  if (changed) update_ini("checks", iwrite_checks);
}

int iwrite_checks(FILE *f) {
  int n = 0;
  // Walks the history backwards, so section 1 is the newest run.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    write_section(f, std::to_string(++n).c_str());
    write_value(f, "end", std::to_string(it->end).c_str());
    write_value(f, "seconds", std::to_string(it->seconds).c_str());
    write_value(f, "size", std::to_string(it->kib).c_str());
    write_value(f, "errors", std::to_string(it->errors).c_str());
    write_value(f, "exit", std::to_string(it->exit).c_str());
    write_value(f, "outcome", sync_outcome(it->exit));
    write_value(f, "correct", it->correct ? "1" : "0");
    write_value(f, "action", it->action.c_str());
  }
  return 0;
}
