#include "args.h"

#include <cstdint>

#include "text.h"

namespace orvanctl {

const char usage_text[] =
    "usage: orvanctl [--json] COMMAND [ARGS]\n"
    "  status                      the array, pools, disks and shares\n"
    "  start | stop                start or stop the array\n"
    "  check [--correct|--nocorrect]   run a parity check and watch it\n"
    "  check pause|resume|cancel   control the running check\n"
    "  format                      format the unmountable volumes\n"
    "  spin up|down [DISK|POOL]    spin disks up or down (all without a name)\n"
    "  share list | add NAME [--comment TEXT] | rm NAME\n"
    "  user list | add NAME [--desc TEXT] | rm NAME   (the password is asked for)\n"
    "  log [-n LINES]              the daemon's latest lines of the system log\n"
    "  watch                       follow the long job that runs now\n"
    "See orvanctl(1).\n";

namespace {

// Walks the arguments once: global options are taken out wherever they stand.
struct reader {
  std::vector<std::string> words;  // operands and command options, in order
  size_t at = 0;
  bool more() const { return at < words.size(); }
  const std::string &next() { return words[at++]; }
};

parsed fail(std::string why) {
  parsed p;
  p.error = std::move(why);
  return p;
}

// Takes the option value after words[at - 1], or fails.
bool value(reader &r, std::string &out) {
  if (!r.more()) return false;
  out = r.next();
  return true;
}

}  // namespace

parsed parse_args(const std::vector<std::string> &args) {
  parsed p;
  reader r;
  bool only_operands = false;
  for (const std::string &a : args) {
    if (!only_operands && a == "--") {
      only_operands = true;
    } else if (!only_operands && a == "--json") {
      p.opt.json = true;
    } else if (!only_operands && (a == "-h" || a == "--help")) {
      p.opt.what = verb::help;
      p.ok = true;
      return p;
    } else if (!only_operands && a == "--version") {
      p.opt.what = verb::version;
      p.ok = true;
      return p;
    } else {
      r.words.push_back(only_operands ? "\x01" + a : a);
    }
  }
  // An operand after "--" is marked so that it is never read as an option below.
  auto operand = [](const std::string &w) { return w.empty() || w[0] != '-' || w[0] == '\x01'; };
  auto plain = [](const std::string &w) { return w[0] == '\x01' ? w.substr(1) : w; };

  if (!r.more()) return fail("a command is needed");
  std::string cmd = plain(r.next());
  options &o = p.opt;
  auto no_more = [&]() -> bool { return !r.more(); };

  if (cmd == "status" || cmd == "start" || cmd == "stop" || cmd == "format" || cmd == "watch") {
    o.what = cmd == "status"   ? verb::status
             : cmd == "start"  ? verb::start
             : cmd == "stop"   ? verb::stop
             : cmd == "format" ? verb::format
                               : verb::watch;
    if (!no_more()) return fail("'" + cmd + "' takes no argument: '" + plain(r.words[r.at]) + "'");
  } else if (cmd == "check") {
    o.what = verb::check;
    bool chose = false;
    while (r.more()) {
      std::string w = r.next();
      if (w == "--correct" || w == "--nocorrect") {
        if (chose) return fail("check takes one of --correct and --nocorrect");
        chose = true;
        o.correct = w == "--correct";
      } else if (operand(w) && !chose && o.what == verb::check && r.at == 2) {
        std::string sub = plain(w);
        if (sub == "pause")
          o.what = verb::check_pause;
        else if (sub == "resume")
          o.what = verb::check_resume;
        else if (sub == "cancel")
          o.what = verb::check_cancel;
        else
          return fail("check: unknown action '" + sub + "' (pause, resume or cancel)");
      } else {
        return fail("check: unexpected '" + plain(w) + "'");
      }
    }
    if (chose && o.what != verb::check)
      return fail("check: --correct and --nocorrect start a check");
  } else if (cmd == "spin") {
    if (!r.more()) return fail("spin: up or down?");
    std::string dir = plain(r.next());
    if (dir != "up" && dir != "down") return fail("spin: up or down, not '" + dir + "'");
    o.what = dir == "up" ? verb::spin_up : verb::spin_down;
    if (r.more()) {
      std::string w = r.next();
      if (!operand(w)) return fail("spin: unknown option '" + w + "'");
      o.target = plain(w);
      if (o.target.empty()) return fail("spin: an empty name");
    }
    if (!no_more()) return fail("spin: one name at most");
  } else if (cmd == "share" || cmd == "user") {
    bool share = cmd == "share";
    if (!r.more()) return fail(cmd + ": list, add or rm?");
    std::string sub = plain(r.next());
    if (sub == "list") {
      o.what = share ? verb::share_list : verb::user_list;
    } else if (sub == "add" || sub == "rm") {
      o.what = share ? (sub == "add" ? verb::share_add : verb::share_rm)
                     : (sub == "add" ? verb::user_add : verb::user_rm);
      const char *comment_opt = share ? "--comment" : "--desc";
      while (r.more()) {
        std::string w = r.next();
        if (sub == "add" && w == comment_opt) {
          if (!value(r, o.comment)) return fail(cmd + " add: " + comment_opt + " needs a text");
          o.comment = plain(o.comment);
        } else if (operand(w) && o.target.empty()) {
          o.target = plain(w);
        } else if (!share && (w == "--password" || w.rfind("--password=", 0) == 0)) {
          return fail(
              "user add: a password is never an argument; it is asked for, "
              "or read from standard input");
        } else {
          return fail(cmd + " " + sub + ": unexpected '" + plain(w) + "'");
        }
      }
      if (o.target.empty()) return fail(cmd + " " + sub + ": a name is needed");
    } else {
      return fail(cmd + ": list, add or rm, not '" + sub + "'");
    }
    if (o.what == verb::share_list || o.what == verb::user_list)
      if (!no_more()) return fail(cmd + " list takes no argument");
  } else if (cmd == "log") {
    o.what = verb::log;
    while (r.more()) {
      std::string w = r.next();
      std::string n;
      if (w == "-n" && value(r, n)) {
        uint64_t v = 0;
        if (!parse_u64(plain(n), v, 1, 100000))
          return fail("log: -n takes a number from 1 to 100000");
        o.lines = static_cast<unsigned>(v);
      } else {
        return fail("log: unexpected '" + plain(w) + "'");
      }
    }
  } else {
    return fail("unknown command '" + cmd + "'");
  }
  p.ok = true;
  return p;
}

}  // namespace orvanctl
