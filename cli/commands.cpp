// The commands and their table. See commands.h.
//
// A handler never trusts the answer alone: the daemon answers a refused edit like a done
// one, so each command notes the log's end and the state it saw, posts, and then reads the
// state files to judge what happened, quoting the daemon's own log lines when it did not.
// Secrets are wiped from every string that carried them before it is freed.
#include "commands.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_link.h"
#include "ini.h"
#include "progress.h"
#include "syslog.h"
#include "text.h"
#include "watch.h"

namespace orvanctl {

namespace {

// A state file's sections ("disks", "shares", "users"); empty when it cannot be read.
std::vector<ini_section> sections(const char *name) {
  std::string text;
  if (!read_file(format("%s/%s.ini", state_dir, name), text)) return {};
  return parse_sections(text);
}

const ini_section *section(const std::vector<ini_section> &all, const std::string &name) {
  for (const ini_section &s : all)
    if (s.name == name) return &s;
  return nullptr;
}

// A key of a section as a terminal may show it (see shown()); "-" when empty or missing.
std::string key(const ini_section &s, const char *k) {
  const std::string *v = s.get(k);
  return v && !v->empty() ? shown(*v) : std::string("-");
}

// A key of var.ini as a terminal may show it.
std::string var_shown(const ini_flat &var, const char *k, const char *missing) {
  return shown(value_or(var, k, missing));
}

std::string size_of(const ini_section &s, const char *k) {
  uint64_t v = 0;
  const std::string *text = s.get(k);
  return text && parse_u64(*text, v) ? format_size(v) : std::string("-");
}

// The daemon must be there: its socket and its var.ini.
bool daemon_there(ini_flat &var) {
  if (!socket_present()) {
    fprintf(stderr, "orvanctl: the daemon is not running (no socket %s)\n", daemon_socket);
    return false;
  }
  std::string text;
  if (!read_file(std::string(state_dir) + "/var.ini", text)) {
    fprintf(stderr, "orvanctl: the daemon is not running (no %s/var.ini)\n", state_dir);
    return false;
  }
  var = parse_flat(text);
  return true;
}

void json_result(bool json, const char *command, bool ok, const std::vector<std::string> &lines) {
  if (!json) return;
  std::string out =
      format("{\"command\":%s,\"ok\":%s", json_string(command).c_str(), ok ? "true" : "false");
  out += ",\"log\":[";
  for (size_t i = 0; i < lines.size(); i++) append(out, {i ? "," : "", json_string(lines[i])});
  out += "]}";
  puts(out.c_str());
}

// Says why the daemon did not do what was asked: its lines of the system log written since
// the request (they reach the file a moment after the answer, so it waits a little).
int failed(bool json, const char *command, const char *what, const log_mark &mark) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20 && lines.empty(); i++) {
    if (i) usleep(100 * 1000);
    lines = refusal_lines(daemon_lines_since(system_log_path, mark));
  }
  fprintf(stderr, "orvanctl: %s\n", what);
  for (const std::string &l : lines) fprintf(stderr, "orvand: %s\n", shown(l).c_str());
  if (lines.empty())
    fprintf(stderr, "orvanctl: no reason from the daemon in %s\n", system_log_path);
  json_result(json, command, false, lines);
  return exit_failed;
}

// Posts the fields; on refusal or a broken request, says so. The exit code, or -1 when the
// daemon accepted (the caller goes on).
int send(const options &o, const char *command, const fields &f, const ini_flat &var,
         const log_mark &mark, post_result *keep = nullptr) {
  std::string token = value_or(var, "csrf_token", "");
  post_result r = post(f, token, keep != nullptr, &interrupted);
  switch (r.status) {
    case post_status::accepted:
      if (keep) *keep = std::move(r);
      return -1;
    case post_status::refused:
      return failed(o.json, command, format("the daemon refused %s", command).c_str(), mark);
    case post_status::no_daemon:
      fprintf(stderr, "orvanctl: the daemon is not running (%s)\n", shown(r.error).c_str());
      return exit_no_daemon;
    case post_status::interrupted:
      fprintf(stderr,
              "orvanctl: no longer waiting; %s goes on in the daemon (see: orvanctl status)\n",
              command);
      return exit_interrupted;
    case post_status::failed: break;
  }
  fprintf(stderr, "orvanctl: %s: %s\n", command, shown(r.error).c_str());
  return exit_failed;
}

int done(const options &o, const char *command, const char *message) {
  if (o.json)
    json_result(true, command, true, {});
  else
    puts(message);
  return exit_done;
}

// --- status ---------------------------------------------------------------------------

std::string section_json(const ini_section &s) {
  std::string out = "{\"section\":";
  out += json_string(s.name);
  for (const ini_key &k : s.keys) append(out, {",", json_string(k.key), ":", json_string(k.value)});
  return out + "}";
}

std::string sections_json(const std::vector<ini_section> &all, bool pools) {
  std::string out = "[";
  bool first = true;
  for (const ini_section &s : all) {
    if (pools && !s.get("slots")) continue;
    append(out, {first ? "" : ",", section_json(s)});
    first = false;
  }
  return out + "]";
}

// The whole state as one JSON object: the array's variables (without the daemon's token),
// the running job, the disks, pools, unassigned devices and shares.
std::string status_json(const ini_flat &var, const job &j, const std::vector<ini_section> &disks,
                        const std::vector<ini_section> &devs,
                        const std::vector<ini_section> &shares) {
  std::string out = "{\"array\":{";
  bool first = true;
  for (const ini_key &k : var) {
    if (k.key == "csrf_token") continue;  // the daemon's key to its commands stays home
    append(out, {first ? "" : ",", json_string(k.key), ":", json_string(k.value)});
    first = false;
  }
  out += "},\"job\":";
  out += j.kind == job_kind::none ? "null" : progress_json(j, j.paused ? "paused" : "running");
  out += ",\"disks\":" + sections_json(disks, false);
  out += ",\"pools\":" + sections_json(disks, true);
  out += ",\"unassigned\":" + sections_json(devs, false);
  out += ",\"shares\":" + sections_json(shares, false) + "}";
  return out;
}

void print_array(const ini_flat &var, const job &j) {
  printf("array: %s, %s; %s disks, %s disabled, %s invalid, %s missing\n",
         var_shown(var, "mdState", "?").c_str(), var_shown(var, "fsState", "?").c_str(),
         var_shown(var, "mdNumDisks", "?").c_str(), var_shown(var, "mdNumDisabled", "?").c_str(),
         var_shown(var, "mdNumInvalid", "?").c_str(), var_shown(var, "mdNumMissing", "?").c_str());
  std::string progress = value_or(var, "fsProgress", "");
  if (!progress.empty() && progress != "(null)") printf("progress: %s\n", shown(progress).c_str());
  printf("job: %s\n", j.kind == job_kind::none ? "none" : progress_line(j).c_str());
}

void print_disks(const std::vector<ini_section> &disks) {
  printf("\n%-10s %-9s %-16s %-11s %-6s %-11s %-5s %-5s %s\n", "DISK", "DEVICE", "STATUS", "SIZE",
         "FS", "FREE", "TEMP", "SPIN", "ERRORS");
  for (const ini_section &s : disks) {
    if (s.get("slots")) continue;  // a pool's first slot: listed with the pools
    printf("%-10s %-9s %-16s %-11s %-6s %-11s %-5s %-5s %s\n", shown(s.name).c_str(),
           key(s, "device").c_str(), key(s, "status").c_str(), size_of(s, "size").c_str(),
           key(s, "fsType").c_str(), size_of(s, "fsFree").c_str(), key(s, "temp").c_str(),
           key(s, "spundown") == "1" ? "down" : "up", key(s, "numErrors").c_str());
  }
}

void print_unassigned(const std::vector<ini_section> &devs) {
  if (!devs.empty())
    printf("\n%-10s %-9s %-11s %-5s %s\n", "UNASSIGNED", "DEVICE", "SIZE", "TEMP", "SPIN");
  for (const ini_section &s : devs) {
    uint64_t sectors = 0, sector_size = 0;
    const std::string *a = s.get("sectors"), *b = s.get("sector_size");
    bool sized = a && b && parse_u64(*a, sectors) && parse_u64(*b, sector_size, 1, 65536) &&
                 sectors <= UINT64_MAX / sector_size;
    printf("%-10s %-9s %-11s %-5s %s\n", shown(s.name).c_str(), key(s, "device").c_str(),
           sized ? format_size(sectors * sector_size / 1024).c_str() : "-", key(s, "temp").c_str(),
           key(s, "spundown") == "1" ? "down" : "up");
  }
}

void print_pools(const std::vector<ini_section> &disks) {
  bool any_pool = false;
  for (const ini_section &s : disks) {
    if (!s.get("slots")) continue;
    if (!any_pool)
      printf("\n%-10s %-14s %-6s %-8s %-11s %s\n", "POOL", "STATE", "FS", "DEVICES", "SIZE",
             "FREE");
    any_pool = true;
    printf("%-10s %-14s %-6s %-8s %-11s %s\n", shown(s.name).c_str(), key(s, "state").c_str(),
           key(s, "fsType").c_str(), key(s, "devices").c_str(), size_of(s, "fsSize").c_str(),
           size_of(s, "fsFree").c_str());
  }
}

void print_shares(const std::vector<ini_section> &shares) {
  printf("\n%-16s %-11s %-11s %s\n", "SHARE", "SIZE", "FREE", "COMMENT");
  for (const ini_section &s : shares)
    printf("%-16s %-11s %-11s %s\n", shown(s.name).c_str(), size_of(s, "size").c_str(),
           size_of(s, "free").c_str(), s.get("comment") ? shown(*s.get("comment")).c_str() : "");
}

int status(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  std::vector<ini_section> disks = sections("disks"), devs = sections("devs"),
                           shares = sections("shares");
  job j = read_job(var);
  if (o.json) {
    puts(status_json(var, j, disks, devs, shares).c_str());
    return exit_done;
  }
  print_array(var, j);
  print_disks(disks);
  print_unassigned(devs);
  print_pools(disks);
  print_shares(shares);
  return exit_done;
}

// --- the array ------------------------------------------------------------------------

int start(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  log_mark mark = mark_log(system_log_path);
  post_result conn;
  // The state the user saw: the daemon starts only if it still is the driver's.
  int rc =
      send(o, "cmdStart", {{"startState", value_or(var, "mdState", "")}, {"cmdStart", "Start"}},
           var, mark, &conn);
  if (rc >= 0) return rc;
  // The start thread keeps the request until the start is over.
  drain(conn.connection.get(), &interrupted);
  if (interrupted) {
    fprintf(stderr, "orvanctl: the start goes on in the daemon; see it with: orvanctl status\n");
    return exit_interrupted;
  }
  if (!read_var(var)) return exit_failed;
  if (value_or(var, "fsState", "") != "Started") {
    std::string why = value_or(var, "fsProgress", "");
    return failed(
        o.json, "cmdStart",
        format("the array did not start%s%s", why.empty() ? "" : ": ", shown(why).c_str()).c_str(),
        mark);
  }
  return done(o, "cmdStart", "array started");
}

// Follows the job this client just asked for: it may take a moment to show, and `before`
// (var.ini from before the request) tells a job that already ended from one never started.
int watch_asked(const options &o, job_kind kind, const ini_flat &before) {
  watch_request req;
  req.json = o.json;
  req.expect = true;
  req.expected = kind;
  req.before = before;
  return watch(req);
}

int stop(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  log_mark mark = mark_log(system_log_path);
  int rc = send(o, "cmdStop", {{"cmdStop", "Stop"}}, var, mark);
  if (rc >= 0) return rc;
  if (!read_var(var)) return exit_failed;
  if (value_or(var, "fsState", "") != "Stopped")
    return failed(o.json, "cmdStop", "the array did not stop", mark);
  return done(o, "cmdStop", "array stopped");
}

int check(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  log_mark mark = mark_log(system_log_path);
  const char *command = o.correct ? "cmdCheckCorrect" : "cmdCheckNoCorrect";
  // The daemon passes a check on to the md driver whatever the array's state, and the
  // driver checks only a started array: say so at once instead of waiting for nothing.
  if (value_or(var, "mdState", "") != "STARTED") {
    fprintf(stderr, "orvanctl: the array is not started (%s)\n",
            var_shown(var, "mdState", "?").c_str());
    json_result(o.json, command, false, {});
    return exit_failed;
  }
  int rc = send(o, command, {{command, "Check"}}, var, mark);
  if (rc >= 0) return rc;
  rc = watch_asked(o, job_kind::check, var);
  if (rc < 0) return failed(o.json, command, "no parity check started", mark);
  return rc;
}

// Pause, resume or cancel: the check must be there, and afterwards be as asked.
int check_control(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  job j = read_job(var);
  bool sync = j.kind == job_kind::check || j.kind == job_kind::sync || j.kind == job_kind::rebuild;
  const char *command = o.what == verb::check_pause    ? "cmdCheckPause"
                        : o.what == verb::check_resume ? "cmdCheckResume"
                                                       : "cmdCheckCancel";
  if (!sync) {
    fprintf(stderr, "orvanctl: no parity check is running\n");
    json_result(o.json, command, false, {});
    return exit_failed;
  }
  log_mark mark = mark_log(system_log_path);
  int rc = send(o, command,
                {{command, o.what == verb::check_pause    ? "Pause"
                           : o.what == verb::check_resume ? "Resume"
                                                          : "Cancel"}},
                var, mark);
  if (rc >= 0) return rc;
  for (int i = 0; i < 30 && !interrupted; i++) {
    if (!read_var(var)) return exit_failed;
    job now = read_job(var);
    bool there = now.kind == j.kind;
    if (o.what == verb::check_cancel ? !there
                                     : there && now.paused == (o.what == verb::check_pause))
      return done(o, command,
                  o.what == verb::check_pause    ? "check paused"
                  : o.what == verb::check_resume ? "check resumed"
                                                 : "check cancelled");
    sleep(1);
  }
  return failed(o.json, command, "the check did not follow", mark);
}

// The slots of a mask ("3,7,31") that are in `still` too.
std::vector<std::string> in_both(const std::string &asked, const std::string &still) {
  auto split = [](const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  std::vector<std::string> both, later = split(still);
  for (const std::string &slot : split(asked))
    for (const std::string &s : later)
      if (s == slot) both.push_back(slot);
  return both;
}

int format_volumes(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  // The daemon formats only what the page showed as unmountable: the same mask.
  std::string mask = value_or(var, "fsUnmountableMask", "");
  if (mask.empty()) return done(o, "cmdFormat", "nothing to format");
  log_mark mark = mark_log(system_log_path);
  int rc = send(o, "cmdFormat", {{"unmountable_mask", mask}, {"cmdFormat", "Format"}}, var, mark);
  if (rc >= 0) return rc;
  rc = watch_asked(o, job_kind::format, var);
  if (rc == exit_interrupted) return rc;
  // Done before we looked, or watched to its end: fsState tells whether it ran.
  if (!read_var(var)) return exit_failed;
  if (rc < 0 && value_or(var, "fsState", "") != "Started")
    return failed(o.json, "cmdFormat", "the format did not start", mark);
  // A volume asked for that is still unmountable was not formatted, whatever the job said.
  std::vector<std::string> left = in_both(mask, value_or(var, "fsUnmountableMask", ""));
  if (!left.empty()) {
    std::vector<ini_section> disks = sections("disks");
    std::string names;
    for (const std::string &slot : left) {
      std::string name = "slot " + slot;
      for (const ini_section &s : disks)
        if (s.get("idx") && *s.get("idx") == slot) name = shown(s.name);
      append(names, {names.empty() ? "" : ", ", name});
    }
    return failed(o.json, "cmdFormat", format("still unmountable: %s", names.c_str()).c_str(),
                  mark);
  }
  if (rc < 0) return done(o, "cmdFormat", "format done");
  return rc;
}

int spin(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  bool up = o.what == verb::spin_up;
  fields f;
  if (o.target.empty()) {
    f = {{up ? "cmdSpinupAll" : "cmdSpindownAll", "Apply"}};
  } else {
    std::vector<ini_section> disks = sections("disks");
    const ini_section *s = section(disks, o.target);
    if (!s) {
      fprintf(stderr, "orvanctl: no disk or pool named %s\n", o.target.c_str());
      return exit_failed;
    }
    if (s->get("slots"))
      f = {{"poolName", o.target}, {up ? "cmdSpinupAll" : "cmdSpindownAll", "Apply"}};
    else
      f = {{up ? "cmdSpinup" : "cmdSpindown", o.target}};
  }
  log_mark mark = mark_log(system_log_path);
  const std::string command = f.back().first;
  int rc = send(o, command.c_str(), f, var, mark);
  if (rc >= 0) return rc;
  return done(o, command.c_str(), up ? "spin-up requested" : "spin-down requested");
}

// --- shares and users -------------------------------------------------------------------

int list(const options &o, const char *file, const char *const *columns, size_t n) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  std::vector<ini_section> all = sections(file);
  if (o.json) {
    puts(sections_json(all, false).c_str());
    return exit_done;
  }
  for (const ini_section &s : all) {
    std::string line = shown(s.name);
    for (size_t i = 0; i < n; i++) append(line, {"\t", key(s, columns[i])});
    puts(line.c_str());
  }
  return exit_done;
}

// Posts an edit, then checks that the file changed as asked: the name there after an add
// and gone after a rm, and not so before (the daemon answers a refused edit like a done
// one; its reason is in the log).
int edit(const options &o, const char *command, const fields &f, const char *file,
         bool present_after, const char *message) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  bool present_before = section(sections(file), o.target) != nullptr;
  log_mark mark = mark_log(system_log_path);
  int rc = send(o, command, f, var, mark);
  if (rc >= 0) return rc;
  if (present_before == present_after ||
      (section(sections(file), o.target) != nullptr) != present_after)
    return failed(
        o.json, command,
        format("%s was not %s", o.target.c_str(), present_after ? "added" : "removed").c_str(),
        mark);
  return done(o, command, message);
}

// The password: asked for twice on a terminal (not echoed), else the first line of
// standard input. Never an argument.
bool read_password(std::string &out) {
  out.clear();
  if (!isatty(STDIN_FILENO)) {
    char c;
    for (;;) {
      ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR && !interrupted) continue;
      if (n < 0) return false;
      if (n == 0 || c == '\n') return true;
      out += c;
    }
  }
  termios saved, quiet;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::string again;
  bool ok = true;
  for (int round = 0; round < 2 && ok; round++) {
    std::string &into = round ? again : out;
    fputs(round ? "Retype password: " : "Password: ", stderr);
    fflush(stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    char c;
    for (;;) {
      ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n <= 0) {
        ok = false;
        break;
      }
      if (c == '\n') break;
      into += c;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputc('\n', stderr);
  }
  if (ok && out != again) {
    fprintf(stderr, "orvanctl: the passwords differ\n");
    ok = false;
  }
  wipe(again);
  if (!ok) wipe(out);
  return ok;
}

int user_add(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  std::string password;
  if (!read_password(password)) {
    if (interrupted) return exit_interrupted;
    fprintf(stderr, "orvanctl: no password read\n");
    return exit_failed;
  }
  std::string encoded = base64(password);
  wipe(password);
  fields f = {{"userName", o.target},
              {"userDesc", o.comment},
              {"userPassword", encoded},
              {"userPasswordConf", encoded},
              {"cmdUserEdit", "Add"}};
  wipe(encoded);
  int rc = edit(o, "cmdUserEdit", f, "users", true, "user added");
  for (auto &field : f) wipe(field.second);
  return rc;
}

// --- the log --------------------------------------------------------------------------

int log(const options &o) {
  if (access(system_log_path, R_OK) != 0) {
    fprintf(stderr, "orvanctl: cannot read %s: %s\n", system_log_path, strerror(errno));
    return exit_failed;
  }
  std::vector<std::string> lines = daemon_lines_last(system_log_path, o.lines);
  if (o.json) {
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); i++) append(out, {i ? "," : "", json_string(lines[i])});
    puts((out + "]").c_str());
  } else {
    for (const std::string &l : lines) puts(shown(l).c_str());
  }
  return exit_done;
}

// --- the small ones -------------------------------------------------------------------

int share_list(const options &o) {
  static const char *const columns[] = {"comment", "useCache", "free"};
  return list(o, "shares", columns, 3);
}

int user_list(const options &o) {
  static const char *const columns[] = {"desc", "passwd"};
  return list(o, "users", columns, 2);
}

// A name the daemon would refuse is never posted: the daemon would act on nothing, and the
// client would only see that nothing changed.
// The exit code when it is refused (or there is no daemon to ask), else -1.
int share_name_refused(const options &o, const char *command) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  std::string why = share_name_refusal(o.target, value_or(var, "reservedNames", ""));
  if (why.empty()) return -1;
  fprintf(stderr, "orvanctl: not a share name: %s: %s\n", shown(o.target).c_str(), why.c_str());
  json_result(o.json, command, false, {});
  return exit_usage;
}

int share_add(const options &o) {
  if (int rc = share_name_refused(o, "cmdEditShare"); rc >= 0) return rc;
  return edit(o, "cmdEditShare",
              {{"shareName", o.target}, {"shareComment", o.comment}, {"cmdEditShare", "Add Share"}},
              "shares", true, "share added");
}

int share_rm(const options &o) {
  if (int rc = share_name_refused(o, "cmdEditShare"); rc >= 0) return rc;
  return edit(o, "cmdEditShare", {{"shareName", o.target}, {"cmdEditShare", "Delete"}}, "shares",
              false, "share removed");
}

int user_rm(const options &o) {
  return edit(o, "cmdUserEdit", {{"userName", o.target}, {"cmdUserEdit", "Delete"}}, "users", false,
              "user removed");
}

// Follows whatever long job runs now (none is an answer too).
int watch_now(const options &o) {
  ini_flat var;
  if (!daemon_there(var)) return exit_no_daemon;
  watch_request req;
  req.json = o.json;
  return watch(req);
}

// --- the table ------------------------------------------------------------------------

constexpr flag check_flags[] = {{"--correct", flag_kind::correct},
                                {"--nocorrect", flag_kind::nocorrect}};
// --- alerts (orvan-notify) ---------------------------------------------------------------

// The alerts nobody acknowledged yet, as orvan-notify keeps them for the GUI in alerts.ini.
int alerts(const options &o) {
  std::vector<ini_section> all = sections("alerts");
  if (o.json) {
    puts(sections_json(all, false).c_str());
    return exit_done;
  }
  if (all.empty()) puts("no open alerts");
  for (const ini_section &s : all) {
    time_t t = static_cast<time_t>(atoll(key(s, "time").c_str()));
    struct tm tm;
    char when[32] = "-";
    if (t > 0 && localtime_r(&t, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::string line = shown(s.name);
    append(line, {"\t", key(s, "level"), "\t", when, "\t", key(s, "subject")});
    puts(line.c_str());
  }
  return exit_done;
}

// Asks orvan-notify for a test alert through every delivery the owner set up.
int alerts_test(const options &o) {
  static const char socket_path[] = "/var/run/orvan-notify.socket";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path);
  bool sent = fd >= 0 && sendto(fd, "test", 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 4;
  if (fd >= 0) close(fd);
  if (!sent) {
    fprintf(stderr, "orvanctl: orvan-notify is not running (%s: %s)\n", socket_path, strerror(errno));
    json_result(o.json, "alerts test", false, {});
    return exit_failed;
  }
  return done(o, "alerts test", "test alert sent: see the mail, the webhook and the system log");
}

// The mail relay's password, asked for as a user's is, handed to orvan-notify --set-password
// on a pipe: never an argument of either program, so no process list shows it.
int alerts_password(const options &o) {
  const char *notify = nullptr;
  for (const char *p : {"/usr/sbin/orvan-notify", "/usr/local/sbin/orvan-notify"})
    if (!notify && access(p, X_OK) == 0) notify = p;
  if (!notify) {
    fprintf(stderr, "orvanctl: orvan-notify is not installed\n");
    json_result(o.json, "alerts password", false, {});
    return exit_failed;
  }
  std::string password;
  if (!read_password(password)) {
    if (interrupted) return exit_interrupted;
    fprintf(stderr, "orvanctl: no password read\n");
    return exit_failed;
  }
  password += '\n';
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    wipe(password);
    fprintf(stderr, "orvanctl: pipe: %s\n", strerror(errno));
    return exit_failed;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    execl(notify, "orvan-notify", "--set-password", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  bool written = pid > 0;
  for (size_t done = 0; written && done < password.size();) {
    ssize_t n = write(in[1], password.data() + done, password.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  close(in[1]);
  wipe(password);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // orvan-notify said why on the standard error we share
    json_result(o.json, "alerts password", false, {});
    return exit_failed;
  }
  return done(o, "alerts password", "password stored for the mail relay");
}

constexpr flag share_add_flags[] = {{"--comment", flag_kind::comment}};
constexpr flag user_add_flags[] = {{"--desc", flag_kind::comment},
                                   {"--password", flag_kind::secret}};
constexpr flag user_rm_flags[] = {{"--password", flag_kind::secret}};
constexpr flag log_flags[] = {{"-n", flag_kind::lines}};

constexpr command commands[] = {
    {"status",
     nullptr,
     verb::status,
     0,
     0,
     {},
     "status",
     "the array, pools, disks and shares",
     status},
    {"start", nullptr, verb::start, 0, 0, {}, "start | stop", "start or stop the array", start},
    {"stop", nullptr, verb::stop, 0, 0, {}, nullptr, nullptr, stop},
    {"check", nullptr, verb::check, 0, 0, check_flags, "check [--correct|--nocorrect]",
     "run a parity check and watch it", check},
    {"check",
     "pause",
     verb::check_pause,
     0,
     0,
     {},
     "check pause|resume|cancel",
     "control the running check",
     check_control},
    {"check", "resume", verb::check_resume, 0, 0, {}, nullptr, nullptr, check_control},
    {"check", "cancel", verb::check_cancel, 0, 0, {}, nullptr, nullptr, check_control},
    {"format",
     nullptr,
     verb::format,
     0,
     0,
     {},
     "format",
     "format the unmountable volumes",
     format_volumes},
    {"spin",
     "up",
     verb::spin_up,
     0,
     1,
     {},
     "spin up|down [DISK|POOL]",
     "spin disks up or down (all without a name)",
     spin},
    {"spin", "down", verb::spin_down, 0, 1, {}, nullptr, nullptr, spin},
    {"share",
     "list",
     verb::share_list,
     0,
     0,
     {},
     "share list | add NAME [--comment TEXT] | rm NAME",
     "",
     share_list},
    {"share", "add", verb::share_add, 1, 1, share_add_flags, nullptr, nullptr, share_add},
    {"share", "rm", verb::share_rm, 1, 1, {}, nullptr, nullptr, share_rm},
    {"user",
     "list",
     verb::user_list,
     0,
     0,
     {},
     "user list | add NAME [--desc TEXT] | rm NAME",
     "(the password is asked for)",
     user_list},
    {"user", "add", verb::user_add, 1, 1, user_add_flags, nullptr, nullptr, user_add},
    {"user", "rm", verb::user_rm, 1, 1, user_rm_flags, nullptr, nullptr, user_rm},
    {"log", nullptr, verb::log, 0, 0, log_flags, "log [-n LINES]",
     "the daemon's latest lines of the system log", log},
    {"watch",
     nullptr,
     verb::watch,
     0,
     0,
     {},
     "watch",
     "follow the long job that runs now",
     watch_now},
    {"alerts", nullptr, verb::alerts, 0, 0, {}, "alerts | alerts test | alerts password",
     "open alerts; a test alert; the mail password (asked for)", alerts},
    {"alerts", "test", verb::alerts_test, 0, 0, {}, nullptr, nullptr, alerts_test},
    {"alerts", "password", verb::alerts_password, 0, 0, {}, nullptr, nullptr, alerts_password},
};

}  // namespace

std::span<const command> command_table() { return commands; }

int run(const options &o) {
  catch_interrupts();
  for (const command &c : commands)
    if (c.what == o.what) return c.handler(o);
  return exit_usage;  // --help and --version never get here
}

}  // namespace orvanctl
