// orvan-notify: the alert service beside orvand. It knows the daemon only as a client does:
// the state files moved into /var/local/orvan, the SMART files in its smart directory, the
// daemon's pid file and the events the hook hands over. Each change is read whole, compared
// with the last state seen through the rule table, and what the engine makes of the findings
// goes to the system log, the spool (mail, webhook) and the GUI's alerts.ini.
//
// One thread watches and evaluates; a second empties the spool, so a slow relay or receiver
// never holds up the watching. They share the settings and the spool's wake-up under a mutex.
//
//   orvan-notify                 the service (in the foreground; systemd or the test bed runs it)
//   orvan-notify --event NAME    hands an event to the running service (the event hook)
//   orvan-notify --test          asks it for a test alert through every delivery
//   orvan-notify --ack ID|all    takes alerts off the GUI's list
//   orvan-notify --set KEY=VALUE ...   changes settings (checked; the file is replaced whole)
//   orvan-notify --set-password  reads the SMTP password from standard input (never argv)
//   orvan-notify --rules         prints the rule table
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "deliver.h"
#include "engine.h"
#include "ini.h"
#include "rules.h"
#include "settings.h"
#include "smart.h"
#include "spool.h"

using namespace notify;

namespace {

constexpr char state_dir[] = "/var/local/orvan";
constexpr char smart_dir[] = "/var/local/orvan/smart";
constexpr char config_dir[] = "/boot/config";
constexpr char socket_path[] = "/var/run/orvan-notify.socket";
constexpr char daemon_pid_file[] = "/var/run/orvand.pid";
constexpr char memory_path[] = "/var/local/orvan-notify/alerts.state";
constexpr char baselines_path[] = "/var/local/orvan-notify/smart.state";
constexpr char zpool_path[] = "/usr/sbin/zpool";

std::mutex shared_lock;
std::condition_variable spool_wake;
settings current;  // guarded by shared_lock
bool spool_kicked = false;

long long now_seconds() { return static_cast<long long>(time(nullptr)); }

// ---- gathering a snapshot ----

void read_boot(boot_facts &b) {
  b.checked = true;
  std::string mounts;
  if (!read_file("/proc/mounts", mounts)) {
    b.checked = false;
    return;
  }
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t nl = mounts.find('\n', pos);
    std::string line = mounts.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? mounts.size() : nl + 1;
    char dev[256], dir[256], type[64], opts[512];
    if (sscanf(line.c_str(), "%255s %255s %63s %511s", dev, dir, type, opts) != 4) continue;
    if (strcmp(dir, "/boot") != 0) continue;
    b.mounted = true;  // the last mount of /boot is the one that counts
    std::string o = std::string(",") + opts + ",";
    b.read_only = o.find(",ro,") != std::string::npos;
  }
  struct statvfs st;
  if (b.mounted && statvfs("/boot", &st) == 0 && st.f_blocks > 0) {
    b.size_kib = static_cast<long long>(st.f_blocks * st.f_frsize / 1024);
    b.used_kib = static_cast<long long>((st.f_blocks - st.f_bfree) * st.f_frsize / 1024);
  }
}

void read_zpools(snapshot &s) {
  bool any_zfs = false;
  for (const auto &d : s.disks) any_zfs = any_zfs || d.get("fsType").find("zfs") != std::string::npos;
  if (!any_zfs || access(zpool_path, X_OK) != 0) return;
  FILE *p = popen("exec /usr/sbin/zpool list -H -o name,health 2>/dev/null", "r");
  if (!p) return;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    size_t tab = l.find('\t');
    if (tab != std::string::npos && tab > 0) s.zpools[l.substr(0, tab)] = l.substr(tab + 1);
  }
  pclose(p);
}

// The devices disks.ini names that are gone from /dev: a pool member pulled while its pool
// is mounted still shows its slot as it was until the next rescan.
void read_absent(snapshot &s) {
  for (const auto &d : s.disks) {
    const std::string &dev = d.get("device");
    if (dev.empty() || dev.size() > 64 || dev.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
      continue;
    struct stat st;
    if (stat(("/dev/" + dev).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) s.absent.insert(dev);
  }
}

snapshot gather(bool with_zpools, const snapshot &last) {
  snapshot s;
  std::string text;
  bool have_var = read_file(std::string(state_dir) + "/var.ini", text);
  if (have_var) s.var = parse_flat(text);
  bool have_disks = read_file(std::string(state_dir) + "/disks.ini", text);
  if (have_disks) s.disks = parse_sections(text);
  s.valid = have_var && have_disks;
  if (DIR *d = opendir(smart_dir)) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name[0] == '.' || name.find('.') != std::string::npos) continue;  // skips the .new files
      if (read_file(std::string(smart_dir) + "/" + name, text)) s.smart[name] = parse_smart(text);
    }
    closedir(d);
  }
  read_absent(s);
  if (with_zpools) read_zpools(s);
  else s.zpools = last.zpools;
  read_boot(s.boot);
  if (read_file(daemon_pid_file, text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    s.daemon_pid = number_or(text, 0);
  }
  return s;
}

// ---- deliveries ----

int syslog_priority(const message &m) {
  if (m.recovery || m.key == "test") return LOG_INFO;
  return m.lvl == level::critical ? LOG_CRIT : m.lvl == level::warning ? LOG_WARNING : LOG_NOTICE;
}

std::string host_name(const snapshot &s) {
  auto it = s.var.find("NAME");
  if (it != s.var.end() && !it->second.empty()) return it->second;
  char buf[256] = "";
  gethostname(buf, sizeof buf - 1);
  return buf[0] ? buf : "nas";
}

void deliver(const std::vector<message> &msgs, const std::string &host) {
  if (msgs.empty()) return;
  settings s;
  {
    std::lock_guard g(shared_lock);
    s = current;
  }
  for (const auto &m : msgs) {
    syslog(syslog_priority(m), "%s", subject_line(m, host).c_str());
    std::vector<std::string> dropped;
    if (!s.get("mailTo").empty() && takes(level_from(s.get("mailLevel"), level::warning), m) &&
        !spool_add(spool_dir, "mail", render_mail(m, host, s), spool_max, dropped))
      syslog(LOG_ERR, "spool: cannot keep a mail: %m");
    if (!s.get("webhookUrl").empty() && takes(level_from(s.get("webhookLevel"), level::warning), m) &&
        !spool_add(spool_dir, "webhook", s.get("webhookUrl") + "\n" + render_webhook(m, host, s.get("webhookFormat")),
                   spool_max, dropped))
      syslog(LOG_ERR, "spool: cannot keep a webhook request: %m");
    for (const auto &p : dropped) syslog(LOG_WARNING, "spool full: dropped the oldest message %s", p.c_str());
  }
  {
    std::lock_guard g(shared_lock);
    spool_kicked = true;
  }
  spool_wake.notify_one();
}

// The spool's thread: sends what is waiting, oldest first per kind; a failed kind waits,
// 2 s after the first failure and twice as long after each next one, up to 5 minutes.
void pspool() {
  std::map<std::string, long long> next_try, delay;
  while (true) {
    settings s;
    {
      std::unique_lock g(shared_lock);
      spool_wake.wait_for(g, std::chrono::seconds(1), [] { return spool_kicked; });
      spool_kicked = false;
      s = current;
    }
    bool relay = !s.get("smtpServer").empty();
    std::map<std::string, bool> blocked;
    for (const auto &f : spool_list(spool_dir)) {
      if (blocked[f.kind] || now_seconds() < next_try[f.kind]) continue;
      std::string payload;
      if (!read_file(f.path, payload)) continue;
      std::string failure;
      if (f.kind == "mail") {
        failure = send_mail(payload, relay);
      } else {
        size_t nl = payload.find('\n');
        failure = send_webhook(payload.substr(0, nl), nl == std::string::npos ? "" : payload.substr(nl + 1));
      }
      if (failure.empty()) {
        unlink(f.path.c_str());
        if (delay[f.kind]) syslog(LOG_INFO, "%s delivery works again; sending what was kept", f.kind.c_str());
        delay[f.kind] = 0;
        continue;
      }
      long long d = delay[f.kind] ? std::min<long long>(delay[f.kind] * 2, 300) : 2;
      delay[f.kind] = d;
      next_try[f.kind] = now_seconds() + d;
      blocked[f.kind] = true;
      syslog(LOG_ERR, "%s delivery failed: %s; kept in the spool, next try in %lld s", f.kind.c_str(),
             failure.c_str(), d);
    }
  }
}

// ---- settings ----

void apply_settings() {
  settings s = load_settings(settings_path);
  std::string relay = msmtp_text(s);
  if (relay.empty()) {
    unlink(msmtp_config);
  } else if (int err = replace_file(msmtp_config, relay, 0600)) {
    syslog(LOG_ERR, "cannot write %s: %s", msmtp_config, strerror(err));
  }
  std::lock_guard g(shared_lock);
  current = s;
}

// ---- the command socket ----

int send_command(const std::string &text) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path);
  ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  close(fd);
  return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

int open_command_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path);
  unlink(socket_path);
  mode_t old = umask(0077);  // root's tools only: an ack or a test is the owner's to send
  int r = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  umask(old);
  if (r < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- the service ----

struct service {
  engine e;
  snapshot last;
  smart_baselines baselines;
  std::string last_alerts_ini, last_memory;
  long long last_zpool = 0;

  void save() {
    std::string ini;
    {
      std::lock_guard g(shared_lock);
      ini = settings_ini(current);
    }
    ini += alerts_ini(e);
    if (ini != last_alerts_ini || access((std::string(state_dir) + "/alerts.ini").c_str(), F_OK) != 0) {
      // moved into the state directory, so the daemon's publisher posts it on the channel "alerts"
      if (int err = replace_file(std::string(state_dir) + "/alerts.ini", ini, 0644))
        syslog(LOG_ERR, "cannot write alerts.ini: %s", strerror(err));
      else last_alerts_ini = ini;
    }
    std::string mem = engine_text(e);
    if (mem != last_memory) {
      if (int err = replace_file(memory_path, mem, 0600)) syslog(LOG_ERR, "cannot keep the alerts: %s", strerror(err));
      else last_memory = mem;
    }
  }

  void evaluate_now() {
    long long now = now_seconds();
    bool zp = now - last_zpool >= 30;
    if (zp) last_zpool = now;
    snapshot s = gather(zp, last);
    settings st;
    {
      std::lock_guard g(shared_lock);
      st = current;
    }
    snapshot before = last;
    apply_baselines(baselines, before.smart);
    auto found = evaluate(before, s, st);
    auto msgs = step(e, found, now, level_from(st.get("guiLevel"), level::warning));
    // only a state the rules looked at moves the baselines: a rise is never skipped
    if (s.valid && record_baselines(baselines, s.smart)) {
      if (int err = replace_file(baselines_path, baselines_text(baselines), 0600))
        syslog(LOG_ERR, "cannot keep the SMART baselines: %s", strerror(err));
    }
    if (s.valid) last = std::move(s);
    deliver(msgs, host_name(last));
    save();
  }

  void command(const std::string &c) {
    if (c.starts_with("event ")) {
      evaluate_now();
    } else if (c == "test") {
      message m{level::notice, false, "test", "test alert",
                "This is a test alert from orvan-notify. If you read it, this delivery works.", now_seconds()};
      settings st;
      {
        std::lock_guard g(shared_lock);
        st = current;
      }
      list_message(e, m, level_from(st.get("guiLevel"), level::warning) == level::off ? level::off : level::notice);
      deliver({m}, host_name(last));
      save();
    } else if (c.starts_with("ack ")) {
      std::string id = c.substr(4);
      long long n = id == "all" ? 0 : number_or(id, -1);
      if (n >= 0 && acknowledge(e, n)) syslog(LOG_INFO, "acknowledged: %s", id.c_str());
      save();
    } else if (c == "reload") {
      apply_settings();
      evaluate_now();  // saves alerts.ini, which shows the settings too
    }
  }
};

int run_service() {
  openlog("orvan-notify", LOG_PID, LOG_DAEMON);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mkdir(work_dir, 0700);
  mkdir(spool_dir, 0700);
  apply_settings();
  service svc;
  std::string text;
  if (read_file(memory_path, text)) svc.e = parse_engine(text);
  if (read_file(baselines_path, text)) svc.baselines = parse_baselines(text);
  svc.last_memory = engine_text(svc.e);

  int cmd = open_command_socket();
  if (cmd < 0) {
    syslog(LOG_ERR, "cannot listen on %s: %m", socket_path);
    return 1;
  }
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    syslog(LOG_ERR, "inotify_init: %m");
    return 1;
  }
  mkdir(state_dir, 0755);
  int state_watch = inotify_add_watch(in, state_dir, IN_MOVED_TO | IN_CREATE);
  int config_watch = inotify_add_watch(in, config_dir, IN_MOVED_TO | IN_CLOSE_WRITE);
  int smart_watch = inotify_add_watch(in, smart_dir, IN_MOVED_TO);
  if (state_watch < 0) syslog(LOG_ERR, "inotify_add_watch: %s: %m", state_dir);
  std::thread(pspool).detach();
  syslog(LOG_INFO, "watching %s", state_dir);
  svc.evaluate_now();

  long long last_tick = now_seconds();
  alignas(struct inotify_event) char buf[65536];
  while (true) {
    struct pollfd p[2] = {{in, POLLIN, 0}, {cmd, POLLIN, 0}};
    poll(p, 2, 1000);
    bool dirty = false, reload = false;
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
      for (char *at = buf; at < buf + n;) {
        auto *ev = reinterpret_cast<struct inotify_event *>(at);
        std::string name = ev->len ? ev->name : "";
        if (ev->wd == config_watch) reload = reload || name == "notify.cfg";
        else if (ev->wd == smart_watch) dirty = true;
        else if (ev->wd == state_watch && name == "smart" && smart_watch < 0)
          smart_watch = inotify_add_watch(in, smart_dir, IN_MOVED_TO);
        else if (ev->wd == state_watch && (name == "var.ini" || name == "disks.ini")) dirty = true;
        at += sizeof(struct inotify_event) + ev->len;
      }
    }
    char msg[512];
    while ((n = recv(cmd, msg, sizeof msg - 1, 0)) > 0) {
      msg[n] = 0;
      svc.command(msg);
    }
    if (reload) svc.command("reload");
    long long now = now_seconds();
    // Every few seconds even without a change: the boot volume, the daemon's pid, zfs, and
    // the conditions whose hold-off ran out.
    if (now - last_tick >= 5) {
      if (smart_watch < 0) smart_watch = inotify_add_watch(in, smart_dir, IN_MOVED_TO);
      dirty = true;
      last_tick = now;
    }
    if (dirty) svc.evaluate_now();
  }
}

int set_settings(int argc, char **argv, bool password) {
  settings s = load_settings(settings_path);
  if (password) {
    // the secret comes on standard input: an argument would show in every process list
    std::string pw;
    int c;
    while ((c = getchar()) != EOF && c != '\n') pw += static_cast<char>(c);
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (!storable(pw)) {
      fprintf(stderr, "orvan-notify: the password cannot hold a quote or a line end\n");
      return 1;
    }
    s.values[secret_key] = pw;
  }
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == secret_key) {
      fprintf(stderr, "orvan-notify: the password is read from standard input (--set-password)\n");
      return 1;
    }
    if (std::string why = check_setting(key, value); eq == std::string::npos || !why.empty()) {
      fprintf(stderr, "orvan-notify: %s: %s\n", key.c_str(), eq == std::string::npos ? "needs KEY=VALUE" : why.c_str());
      return 1;
    }
    s.values[key] = value;
  }
  if (int err = replace_file(settings_path, settings_text(s), 0600)) {
    fprintf(stderr, "orvan-notify: cannot write %s: %s\n", settings_path, strerror(err));
    return 1;
  }
  send_command("reload");  // a service that is not running reads the file when it starts
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: orvan-notify [--event NAME | --test | --ack ID|all | --set KEY=VALUE... |\n"
          "                     --set-password | --rules]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) return run_service();
  std::string a = argv[1];
  if (a == "--event" && argc == 3) {
    send_command(std::string("event ") + argv[2]);  // the service may be down: the hook goes on
    return 0;
  }
  if (a == "--test" && argc == 2) {
    if (send_command("test") < 0) {
      fprintf(stderr, "orvan-notify: the service is not running (%s)\n", socket_path);
      return 1;
    }
    return 0;
  }
  if (a == "--ack" && argc == 3) {
    std::string id = argv[2];
    if (id != "all" && number_or(id, -1) <= 0) return usage();
    return send_command("ack " + id) < 0 ? 1 : 0;
  }
  if (a == "--set" && argc >= 3) return set_settings(argc - 2, argv + 2, false);
  if (a == "--set-password" && argc == 2) return set_settings(0, nullptr, true);
  if (a == "--rules" && argc == 2) {
    for (const auto &r : rule_table()) printf("%s\n    read: %s\n    level: %s\n", r.what, r.where, r.levels);
    return 0;
  }
  return usage();
}
