// Words of the pools' command lines. A name from a variable or from a tool's output reaches
// a command line only as one of these: single-quoted for the shell, alone or as a device
// under /dev.
#pragma once

#include <string>

#include "util/text.h"

// '<text>'.
inline std::string quoted(const std::string &text) {
  std::string out = "'";
  out += shell_quote(text.c_str());
  out += '\'';
  return out;
}

// /dev/'<name>'.
inline std::string dev_arg(const std::string &name) { return "/dev/" + quoted(name); }
