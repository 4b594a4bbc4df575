// Field lists: splitting, URL decoding, and running a list under the state lock.
//
// Everything works in place on the caller's text: next_token NUL-terminates name and value
// inside it and URL decoding only ever shrinks a string, so splitting a list of any length
// costs no allocation. The only copies are the variables that put_var stores.
//
// The CSRF guard: a list is taken only when it carries csrf_token equal to the token made at
// start. Without it (or with a wrong one) nothing of the list is stored and no action runs:
// the variables a list stores are the arguments of the owner's next command. A list with an
// action or a wrong token fails (-1); one with neither is a quiet no-op (0). The token itself
// is never stored.
#include "daemon/query.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
// left from an earlier list, anybody's, is deleted before the command runs. The names that
// pick a command's object are among them: a name refused in this list must never leave the
// command acting on the one an earlier list stored.
struct one_shot_arguments {
  struct argument {
    const char *name;
    const char *commands[8];  // the actions that read it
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
      {"shareName",
       {"cmdEditShare", "cmdShareAdd", "cmdShareDelete", "cmdShareApply", "changeShareSecurity",
        "changeShareSecurityNFS", "changeShareAccess", "changeShareAccessNFS"}},
      {"shareNameOrig", {"cmdEditShare", "cmdShareApply"}},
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

  // Split the whole list first: the token decides whether any of it is taken, and it may
  // stand anywhere in the list.
  std::vector<field> fields;
  const char *t = nullptr;  // the last csrf_token posted
  const char *action_name = nullptr;
  field f;
  for (char *p = list; (p = next_token(p, '&', &f));) {
    if (!*f.name || !f.value) continue;
    if (strcmp(f.name, "csrf_token") == 0) {
      t = f.value;
      continue;
    }
    if (!action_name && !strchr(f.name, '=') && find_action(f.name)) action_name = f.name;
    fields.push_back(f);
  }

  // A list that fails the check changes nothing: the token is what keeps a page of another
  // site from preparing what the owner's next command consumes.
  if (!t) {
    if (action_name) {
      INFO("error: %s: missing csrf_token", action_name);
      return -1;
    }
    DBG("no csrf_token: %zu fields not stored", fields.size());
    return 0;
  }
  // An unset daemon token matches nothing, not even an empty field.
  if (!csrf_token_is(t)) {
    if (action_name)
      INFO("error: %s: wrong csrf_token", action_name);
    else
      INFO("error: wrong csrf_token");
    return -1;
  }

  action_handler action = nullptr;
  const char *action_value = nullptr;
  refusals refused;
  one_shot_arguments one_shot;
  std::vector<const char *> slot_picks;
  for (field &fd : fields) {
    // A record key ends at its first '='; such a name would silently set another variable.
    if (char *eq = strchr(fd.name, '=')) {
      // an encoded "=" in a field's name: what follows it may be a secret's value
      *eq = '\0';
      INFO("exec_queries: invalid field name: %s=%s", printable(fd.name).c_str(),
           is_secret_name(fd.name) ? "***" : printable(eq + 1).c_str());
      continue;
    }
    if (action_handler h = find_action(fd.name)) {
      if (!action) {
        action = h;
        action_value = fd.value;
        DBG("submit: \"%s\" arg: \"%s\"", fd.name, printable(fd.value).c_str());
      } else {
        DBG("ignoring submit: %s", fd.name);
      }
      continue;
    }
    if (is_derived_name(fd.name)) {
      refused.refuse(fd.name, "set by the daemon only");
      continue;
    }
    if (!slot_carries_setting(fd.name)) {
      refused.refuse(fd.name, "not a setting of that slot");
      continue;
    }
    // No setting needs more than a request line holds; a longer value would only fill the
    // memory posts may use. A secret keeps its length: it only ever goes to a tool on a pipe.
    if (!is_secret_name(fd.name) && strlen(fd.value) > max_value_length) {
      refused.refuse(fd.name, "value too long");
      continue;
    }
    // A password may hold any character: it only ever goes to a tool on a pipe, and the
    // settings writer makes whatever it stores safe for its line.
    if (!value_fits_line(fd.name) || (!is_secret_name(fd.name) && !value_fits_line(fd.value))) {
      refused.refuse(fd.name, value_fits_line(fd.name) ? "value would break its line"
                                                       : "name would break its line");
      continue;
    }
    // Scripts source the settings files with bash, which runs a backquote inside double
    // quotes; PHP reads no escape for it the same way. ("$" and "\\" are written escaped.)
    if (is_setting_name(fd.name) && !is_secret_name(fd.name) && strchr(fd.value, '`')) {
      refused.refuse(fd.name, "a backquote in a setting");
      continue;
    }
    // A slot pick moves a disk into a slot at the next import: it is taken only with the
    // command that imports at once, and never outlives its list.
    if (strncmp(fd.name, "slotId.", 7) == 0) {
      if (!action_name || strcmp(action_name, "changeDevice") != 0) {
        refused.refuse(fd.name, "taken with changeDevice only");
        continue;
      }
      slot_picks.push_back(fd.name);
    }
    one_shot.posted(fd.name);
    refused.dropped += put_posted_var(fd.name, fd.value);
    DBG("put_var name: \"%s\" value: \"%s\"", printable(fd.name).c_str(),
        is_secret_name(fd.name) ? "***" : printable(fd.value).c_str());
  }
  refused.report();

  if (!action) return 0;
  one_shot.drop_stale(action_name);
  int result = action(action_name, action_value);
  // The import took the picks of the slots it filled; one it did not reach (the command
  // refused, or no such slot) is not left for a later import.
  for (const char *pick : slot_picks) put_var("%s", pick);
  return result;
}
