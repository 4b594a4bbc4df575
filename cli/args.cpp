// The command-line parser. See args.h.
//
// The words are read in three steps: the global options are taken out wherever they stand,
// the first word or two choose a row of the command table, and the rest is read against
// that row (its flags, then its names). Nothing here knows a command by name: what one
// takes is its row, so a command cannot parse one way and be described another.
#include "args.h"

#include <cstdint>

#include "commands.h"
#include "text.h"

namespace orvanctl {

namespace {

// The words left once the global options are out: operands and command options, in order.
// An operand after "--" carries a leading \x01, so it is never read as an option.
struct reader {
  std::vector<std::string> words;
  size_t at = 0;
  bool more() const { return at < words.size(); }
  const std::string &peek() const { return words[at]; }
  const std::string &next() { return words[at++]; }
};

constexpr char marked = '\x01';

bool operand(const std::string &w) { return w.empty() || w[0] != '-' || w[0] == marked; }
std::string plain(const std::string &w) { return !w.empty() && w[0] == marked ? w.substr(1) : w; }

parsed fail(std::string why) {
  parsed p;
  p.error = std::move(why);
  return p;
}

// Takes --json, --help and --version out; true when the command line is answered already.
bool take_globals(const std::vector<std::string> &args, parsed &p, reader &r) {
  bool only_operands = false;
  for (const std::string &a : args) {
    if (!only_operands && a == "--") {
      only_operands = true;
    } else if (!only_operands && a == "--json") {
      p.opt.json = true;
    } else if (!only_operands && (a == "-h" || a == "--help" || a == "--version")) {
      p.opt.what = a == "--version" ? verb::version : verb::help;
      p.ok = true;
      return true;
    } else {
      r.words.push_back(only_operands ? marked + a : a);
    }
  }
  return false;
}

// "up or down", "list, add or rm": the second words of a command.
std::string subs_of(std::string_view word) {
  std::vector<const char *> subs;
  for (const command &c : command_table())
    if (c.word == word && c.sub) subs.push_back(c.sub);
  std::string out;
  for (size_t i = 0; i < subs.size(); i++)
    append(out, {i == 0 ? "" : i + 1 == subs.size() ? " or " : ", ", subs[i]});
  return out;
}

// The row the first words name. A command with a row of its own ("check") takes a second
// word only when one follows at once and is no option; one without ("spin") needs it.
const command *choose(reader &r, std::string &error) {
  std::string word = plain(r.next());
  const command *bare = nullptr;
  bool known = false;
  for (const command &c : command_table()) {
    known = known || c.word == word;
    if (c.word == word && !c.sub) bare = &c;
  }
  if (!known) {
    error = "unknown command '" + word + "'";
    return nullptr;
  }
  std::string subs = subs_of(word);
  if (subs.empty() || (bare && (!r.more() || !operand(r.peek())))) return bare;
  if (!r.more()) {
    error = word + ": " + subs + "?";
    return nullptr;
  }
  std::string sub = plain(r.next());
  for (const command &c : command_table())
    if (c.word == word && c.sub && c.sub == sub) return &c;
  error = bare ? word + ": unknown action '" + sub + "' (" + subs + ")"
               : word + ": " + subs + ", not '" + sub + "'";
  return nullptr;
}

const flag *flag_named(const command &c, const std::string &w) {
  for (const flag &f : c.flags) {
    std::string_view name = f.name;
    if (w == name) return &f;
    // A secret is refused however it is written.
    if (f.kind == flag_kind::secret && w.size() > name.size() &&
        w.compare(0, name.size(), name) == 0 && w[name.size()] == '=')
      return &f;
  }
  return nullptr;
}

// Applies one flag of the row; an error text for people, or "".
std::string take_flag(const flag &f, const std::string &name, reader &r, options &o, bool &chose) {
  switch (f.kind) {
    case flag_kind::correct:
    case flag_kind::nocorrect:
      if (chose) return name + " takes one of --correct and --nocorrect";
      chose = true;
      o.correct = f.kind == flag_kind::correct;
      return "";
    case flag_kind::comment:
      if (!r.more()) return name + ": " + f.name + " needs a text";
      o.comment = plain(r.next());
      return "";
    case flag_kind::lines: {
      uint64_t v = 0;
      if (!r.more() || !parse_u64(plain(r.next()), v, 1, 100000))
        return name + ": " + f.name + " takes a number from 1 to 100000";
      o.lines = static_cast<unsigned>(v);
      return "";
    }
    case flag_kind::secret:
      return name + ": a password is never an argument; it is asked for, or read from " +
             "standard input";
  }
  return name + ": unexpected '" + f.name + "'";
}

// Reads the words after the command against its row: its flags anywhere, its names in order.
std::string take_rest(const command &c, reader &r, options &o) {
  std::string name = c.sub ? std::string(c.word) + " " + c.sub : std::string(c.word);
  bool chose = false;
  unsigned names = 0;
  while (r.more()) {
    const std::string &w = r.next();
    if (const flag *f = flag_named(c, w)) {
      std::string error = take_flag(*f, name, r, o, chose);
      if (!error.empty()) return error;
    } else if (c.max_names == 0 && c.flags.empty()) {
      return "'" + name + "' takes no argument: '" + plain(w) + "'";
    } else if (!operand(w) || c.max_names == 0) {
      return name + ": unexpected '" + plain(w) + "'";
    } else if (names == c.max_names) {
      return name + ": one name at most";
    } else if (plain(w).empty()) {
      return name + ": an empty name";
    } else {
      o.target = plain(w);
      names++;
    }
  }
  if (names < c.min_names) return name + ": a name is needed";
  return "";
}

}  // namespace

const std::string &usage_text() {
  static const std::string text = [] {
    // Two columns: the synopsis, then at least three spaces and what it does.
    constexpr size_t column = 28, gap = 3;
    std::string out = "usage: orvanctl [--json] COMMAND [ARGS]\n";
    for (const command &c : command_table()) {
      if (!c.synopsis) continue;
      std::string line = std::string("  ") + c.synopsis;
      if (*c.summary) {
        size_t width = std::string_view(c.synopsis).size() + gap;
        line.append((width > column ? width : column) - (line.size() - 2), ' ');
        line += c.summary;
      }
      out += line + "\n";
    }
    return out + "See orvanctl(1).\n";
  }();
  return text;
}

parsed parse_args(const std::vector<std::string> &args) {
  parsed p;
  reader r;
  if (take_globals(args, p, r)) return p;
  if (!r.more()) return fail("a command is needed");
  std::string error;
  const command *c = choose(r, error);
  if (!c) return fail(error);
  p.opt.what = c->what;
  error = take_rest(*c, r, p.opt);
  if (!error.empty()) return fail(error);
  p.ok = true;
  return p;
}

}  // namespace orvanctl
