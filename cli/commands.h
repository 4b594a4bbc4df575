// The commands of orvanctl, each: check what it needs, post what the GUI would post, and
// judge the outcome from the state files (and the system log when the daemon refused).
//
// Every command is one row of one table: its words, the names and options it takes, its
// line of the usage text and its handler. The parser, the usage text and run() all read
// that table, so a new command is a new row and a handler, nothing else.
#pragma once

#include <span>

#include "options.h"

namespace orvanctl {

// What an option does with the command line: only these kinds exist, so the parser needs
// no code of a command's own.
enum class flag_kind {
  correct,    // --correct: a check that writes parity
  nocorrect,  // --nocorrect: a read-only check (the daemon's default)
  comment,    // takes the next word as the comment or description
  lines,      // takes the next word as a count of log lines
  secret,     // refused, with or without "=VALUE": a secret is never an argument
};

struct flag {
  const char *name;  // as typed: "--comment", "-n"
  flag_kind kind;
};

struct command {
  const char *word;  // the first word: "share"
  const char *sub;   // the second word ("add"), or nullptr for a command of one word
  verb what;
  unsigned min_names, max_names;  // the names it takes (a disk, a share, a user)
  std::span<const flag> flags;
  // Its line of the usage text: the synopsis and what it does; nullptr when an earlier
  // row's line covers this one too ("start | stop").
  const char *synopsis;
  const char *summary;
  int (*handler)(const options &o);  // the process's exit code
};

// Every command, in the order of the usage text.
std::span<const command> command_table();

// Runs the parsed command; the process's exit code.
int run(const options &o);

}  // namespace orvanctl
