// The built-in actions: `cmd` runs a program of the web GUI's tree with its output streamed
// into the page, `dump` writes a table to a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

inline constexpr char webgui_dir[] = "/usr/local/orvan/";

// Registers `cmd` and `dump` in the action table.
void register_builtin_actions();

// The `cmd` path rule: the value, put under the web GUI's tree unless it starts there, fully
// resolved (links, "..") and accepted only when the result still lies inside the tree.
bool resolve_program(const char *value, std::string *out);
// The `cmd` action: value is the program's path inside the web GUI's tree.
int run_cmd(const char *name, const char *value);
// Runs argv[0] with argv and sends each line of its output to the page; the exit status,
// or -1 when it could not start or the page went away (the program's process group, which
// it leads, is then ended).
int run_command(char *const argv[]);

// A program's output cut into the lines sent to the page: a line ends after a line feed, a
// carriage return or a backspace, or when it holds 1023 bytes. Output after the last line
// end is never sent.
struct output_lines {
  char line[1024];
  size_t used = 0;
  // Adds one byte; the finished line (valid until the next call), or nullptr.
  const char *add(char c);
};
// The `dump` action: "act" or "var".
int dump(const char *name, const char *value);
