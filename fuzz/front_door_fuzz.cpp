// Arbitrary bytes through the front door's own rules: the cmd path rule, a program's output
// cut into lines and escaped for the page, the publisher's walk over inotify records, the
// debug lines' masking of secret fields, and the line-safety of values written to files.
// Each rule is checked for what it promises, not only for crashes:
// - an escaped line never ends its JavaScript string or its script element;
// - the inotify walk hands out only names that lie inside what was read;
// - a field list without secret fields is shown as it came;
// - a line-safe value has no line end, no quote and no "${", a state file's text has no
//   lone backslash, and PHP's reading of it gives back every value that fits a line.
// Nothing is written to the file system; log lines are dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/actions.h"
#include "daemon/query.h"
#include "daemon/script.h"
#include "state/guard.h"
#include "state/publish.h"
#include "util/field.h"
#include "util/log.h"

namespace {

void drop_line(int, const char *) {}

void check(bool ok) {
  if (!ok) abort();
}

// What PHP's parse_ini_file makes of a state file's text between the double quotes of a
// value or a section name (a shell's double quotes read backslashes alike): "\\" reads as
// one backslash. Every backslash stands in such a pair, so none escapes the character after
// it, the closing quote least of all (PHP would reject the whole file for a section name).
// False when a backslash stands alone.
bool php_reads(const std::string &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && (++i == text.size() || text[i] != '\\')) return false;
    *out += text[i];
  }
  return true;
}

void check_escaped(const std::string &script) {
  const std::string head = "<script>addLog(\"", tail = "\");</script>";
  check(script.compare(0, head.size(), head) == 0);
  check(script.size() >= head.size() + tail.size());
  check(script.compare(script.size() - tail.size(), tail.size(), tail) == 0);
  std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    check(c != '\n' && c != '\r' && c != '\b');
    if (c == '\\') {
      i++;  // an escape: the next character is data
      continue;
    }
    check(c != '"' && c != '\'');
    if (c == '<') check(i + 1 >= body.size() || (body[i + 1] != '/' && body[i + 1] != '!'));
  }
}

// A field that carries a secret: a secret's name with a value, or with the value joined to
// the name by an encoded "=" ("luksKey%3D<key>").
bool has_secret_field(const std::string &list) {
  std::string copy = list;
  field f;
  for (char *p = copy.data(); (p = next_token(p, '&', &f));) {
    std::string name(f.name, strcspn(f.name, "="));
    if ((f.value || name.size() < strlen(f.name)) && is_secret_name(name.c_str())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  std::string text(bytes, strnlen(bytes, size));  // as C text: up to the first NUL

  std::string program;
  if (resolve_program(text.c_str(), &program)) {
    check(program.compare(0, strlen(webgui_dir), webgui_dir) == 0);
    check(program.find("/../") == std::string::npos && program.find("//") == std::string::npos);
  }

  output_lines lines;
  for (size_t i = 0; i < size; i++)
    if (const char *line = lines.add(bytes[i])) {
      check(strlen(line) <= 1023);
      check_escaped(log_script(line));
    }

  for_each_event_name(bytes, size, [&](const char *name) {
    check(name > bytes && name < bytes + size);
    check(strnlen(name, static_cast<size_t>(bytes + size - name)) < static_cast<size_t>(bytes + size - name));
  });

  std::string shown = redacted_fields(text.c_str());
  if (!has_secret_field(text)) check(shown == text);

  std::string spare;
  std::string settings = settings_text(text.c_str(), spare);
  check(settings.find_first_of("\r\n\"") == std::string::npos);
  std::string state = state_text(text.c_str(), spare);
  check(state.find_first_of("\r\n\"") == std::string::npos);
  check(state.find("${") == std::string::npos);
  std::string read;
  check(php_reads(state, &read));
  if (value_fits_line(text.c_str())) {
    // The settings writer escapes "\\" and "$" and makes a backquote "_"; its reader takes
    // back every other value whole.
    std::string read_spare;
    if (text.find('`') == std::string::npos)
      check(settings_value(settings.c_str(), read_spare) == text);
    check(read == text);
  }
  is_derived_name(text.c_str());
  return 0;
}
