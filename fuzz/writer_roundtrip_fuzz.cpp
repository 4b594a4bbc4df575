// The writers' round trip: a value stored, written to a settings file and to a state file,
// and read back. A settings file gives back exactly what settings_text made of it (the
// value itself when it fits a line); a state file holds exactly one key line (no value
// ever ends its line or adds a key) with every backslash doubled, so a value that fits a
// line reads back unchanged as PHP reads it. (PHP itself reads state files in the unit and
// system tests, which run php.) The files live in a directory of their own
// under /dev/shm, or /tmp without it, removed at exit; log lines are dropped.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "state/config.h"
#include "state/guard.h"
#include "state/ini.h"
#include "state/var.h"
#include "util/log.h"

namespace {

void drop_line(int, const char *) {}

void check(bool ok) {
  if (!ok) abort();
}

std::string dir;
constexpr config_default table[] = {{"KEY", "default"}};

int write_trial(FILE *f) {
  iwrite_key(f, "KEY");
  return 0;
}

void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  std::string templ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/orvan-fuzz-XXXXXX");
  if (!mkdtemp(templ.data())) abort();
  dir = templ;
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  std::string value(bytes, strnlen(bytes, size));
  put_var("KEY=%s", value.c_str());

  std::string path = dir + "/trial.cfg";
  check(put_config(path.c_str(), table) == 0);
  put_var("KEY=changed");
  check(get_config(path.c_str(), table) == 0);
  std::string spare;
  const char *got = get_var("KEY");
  std::string back;
  check(got && strcmp(got, settings_value(settings_text(value.c_str(), spare), back)) == 0);
  if (value_fits_line(value.c_str()) && !strchr(value.c_str(), '`')) check(value == got);

  put_var("KEY=%s", value.c_str());
  check(update_ini_at(dir.c_str(), "trial", write_trial) == 0);
  FILE *f = fopen((dir + "/trial.ini").c_str(), "re");
  check(f != nullptr);
  std::string text;
  for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
  fclose(f);
  check(text.compare(0, 5, "KEY=\"") == 0 && text.size() >= 7);
  check(text.compare(text.size() - 2, 2, "\"\n") == 0);
  check(text.find_first_of("\r\n\"", 5) == text.size() - 2);  // one line, one key
  // PHP reads "\\" as one backslash; a lone one would escape the closing quote
  std::string read;
  for (size_t i = 5; i < text.size() - 2; i++) {
    if (text[i] == '\\') check(text[++i] == '\\');
    read += text[i];
  }
  if (value_fits_line(value.c_str())) check(read == value);
  clear_records(&var);
  return 0;
}
