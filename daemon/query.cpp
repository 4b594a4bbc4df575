// Field lists: splitting, URL decoding, and running a list under the state lock.
//
// Everything works in place on the caller's text: next_token NUL-terminates name and value
// inside it and URL decoding only ever shrinks a string, so splitting a list of any length
// costs no allocation. The only copies are the variables that put_var stores.
//
// The CSRF guard: an action runs only when the list carries csrf_token equal to the token
// made at start. A list without an action needs no token, but a wrong one still fails the
// list (-1); its fields are stored either way, since commands read them later as arguments.
#include "daemon/query.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "state/config.h"
#include "state/guard.h"
#include "state/var.h"
#include "util/lock.h"
#include "util/log.h"
#include "util/text.h"

std::atomic<int> current_connection{-1};

namespace {

// Refused fields are logged one by one up to a few per list, then counted, so that one
// post of thousands of refused fields does not flood the log.
struct refusals {
  static constexpr int logged_max = 8;
  int count = 0;
  int dropped = 0;

  void refuse(const char *name, const char *why) {
    if (++count <= logged_max) INFO("exec_queries: %s: %s", printable(name).c_str(), why);
  }
  void report() const {
    if (count > logged_max) INFO("exec_queries: %d more fields refused", count - logged_max);
    if (dropped)
      INFO("exec_queries: %d posted variables dropped: posts may hold %zu names, %zu bytes",
           dropped, max_posted_names, max_posted_bytes);
  }
};

// Arguments that change what a command does, stored like every field (a list without the
// token keeps them as well). A command takes such an argument only from its own list: one
// left from an earlier list, anybody's, is deleted before the command runs.
struct one_shot_arguments {
  struct argument {
    const char *name;
    const char *commands[3];  // the actions that read it
  };
  static inline const argument arguments[] = {
      {"md_invalidslot", {"cmdStart"}},  // parity taken as valid, no sync
      {"luksKey", {"cmdStart", "cmdFormat", "cmdCryptsetup"}},
      {"title", {"cmd"}},
      {"arg1", {"cmd"}},
      {"arg2", {"cmd"}},
      {"arg3", {"cmd"}},
      {"arg4", {"cmd"}},
      {"arg5", {"cmd"}},
      {"arg6", {"cmd"}},
      {"arg7", {"cmd"}},
      {"arg8", {"cmd"}},
      {"arg9", {"cmd"}},
  };
  static constexpr size_t count = sizeof arguments / sizeof arguments[0];
  bool in_list[count] = {};

  void posted(const char *name) {
    for (size_t i = 0; i < count; i++)
      if (strcmp(arguments[i].name, name) == 0) in_list[i] = true;
  }
  void drop_stale(const char *action) {
    for (size_t i = 0; i < count; i++) {
      if (in_list[i] || !get_var("%s", arguments[i].name)) continue;
      for (const char *command : arguments[i].commands) {
        if (!command || strcmp(command, action) != 0) continue;
        DBG_AS("exec_queries", "%s: ignoring %s: not posted with it", action, arguments[i].name);
        put_var("%s", arguments[i].name);
      }
    }
  }
};

}  // namespace

std::string redacted_fields(const char *list) {
  std::string copy = list;
  std::string out;
  field f;
  char *base = copy.data();
  size_t start = 0;
  for (char *p = base; (p = next_token(p, '&', &f));) {
    size_t end = static_cast<size_t>(p - base);
    // an encoded "=" in the name puts what follows it, the value, into the name
    std::string name(f.name, strcspn(f.name, "="));
    if ((f.value || name.size() < strlen(f.name)) && is_secret_name(name.c_str())) {
      out += name;
      out += "=***";
      if (end > 0 && list[end - 1] == '&') out += '&';
    } else {
      out.append(list + start, end - start);
    }
    start = end;
  }
  out += list + start;
  return out;
}

bool mentions_secret(const char *text) {
  std::string decoded = text;
  url_decode(decoded.data());
  decoded.resize(strlen(decoded.c_str()));  // a decoded %00 ends the text, as for a field
  auto word_char = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < decoded.size();) {
    if (!word_char(decoded[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < decoded.size() && word_char(decoded[end])) end++;
    if (is_secret_name(decoded.substr(i, end - i).c_str())) return true;
    i = end;
  }
  return false;
}

int exec_queries(char *list) {
  static int req_count;  // numbers only the lists that were logged
  if (debug_enabled(__func__))
    log_debug(__func__, "req (%d): %s", ++req_count,
              printable(redacted_fields(list).c_str()).c_str());

  locked_scope guard(state_lock);

  action_handler action = nullptr;
  const char *action_name = nullptr;
  const char *action_value = nullptr;
  refusals refused;
  one_shot_arguments one_shot;
  field f;
  for (char *p = list; (p = next_token(p, '&', &f));) {
    if (!*f.name || !f.value) continue;
    // A record key ends at its first '='; such a name would silently set another variable.
    if (char *eq = strchr(f.name, '=')) {
      // an encoded "=" in a field's name: what follows it may be a secret's value
      *eq = '\0';
      INFO("exec_queries: invalid field name: %s=%s", printable(f.name).c_str(),
           is_secret_name(f.name) ? "***" : printable(eq + 1).c_str());
      continue;
    }
    if (action_handler h = find_action(f.name)) {
      if (!action) {
        action = h;
        action_name = f.name;
        action_value = f.value;
        DBG("submit: \"%s\" arg: \"%s\"", f.name, printable(f.value).c_str());
      } else {
        DBG("ignoring submit: %s", f.name);
      }
      continue;
    }
    if (is_derived_name(f.name)) {
      refused.refuse(f.name, "set by the daemon only");
      continue;
    }
    if (!slot_carries_setting(f.name)) {
      refused.refuse(f.name, "not a setting of that slot");
      continue;
    }
    // No setting needs more than a request line holds; a longer value would only fill the
    // memory posts may use. A secret keeps its length: it only ever goes to a tool on a pipe.
    if (!is_secret_name(f.name) && strlen(f.value) > max_value_length) {
      refused.refuse(f.name, "value too long");
      continue;
    }
    // A password may hold any character: it only ever goes to a tool on a pipe, and the
    // settings writer makes whatever it stores safe for its line.
    if (!value_fits_line(f.name) || (!is_secret_name(f.name) && !value_fits_line(f.value))) {
      refused.refuse(f.name, value_fits_line(f.name) ? "value would break its line"
                                                     : "name would break its line");
      continue;
    }
    // Scripts source the settings files with bash, which runs a backquote inside double
    // quotes; PHP reads no escape for it the same way. ("$" and "\\" are written escaped.)
    if (is_setting_name(f.name) && !is_secret_name(f.name) && strchr(f.value, '`')) {
      refused.refuse(f.name, "a backquote in a setting");
      continue;
    }
    one_shot.posted(f.name);
    refused.dropped += put_posted_var(f.name, f.value);
    DBG("put_var name: \"%s\" value: \"%s\"", printable(f.name).c_str(),
        is_secret_name(f.name) ? "***" : printable(f.value).c_str());
  }
  refused.report();

  int result = 0;
  const char *t = get_var("csrf_token");
  bool had_token = t != nullptr;
  // An unset daemon token matches nothing, not even an empty field.
  bool token_ok = t && csrf_token_is(t);
  if (action && !t) {
    INFO("error: %s: missing csrf_token", action_name);
    action = nullptr;
    result = -1;
  } else if (t && !token_ok) {
    if (action)
      INFO("error: %s: wrong csrf_token", action_name);
    else
      INFO("error: wrong csrf_token");
    action = nullptr;
    result = -1;
  }

  if (action) {
    one_shot.drop_stale(action_name);
    result = action(action_name, action_value);
  }
  if (had_token) put_var("csrf_token");
  return result;
}
