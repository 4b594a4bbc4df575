// Field lists, the CSRF token and the current connection.
//
// A field list is the query string or urlencoded body of a request: name=value fields
// joined by '&'. Provided the list carries the daemon's CSRF token (state/csrf.h),
// exec_queries stores each field as a variable and runs the first field that names a
// registered action; without it nothing of the list is taken.
// The field splitter lives in util/field.h, shared with the settings reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "state/csrf.h"
#include "util/field.h"

// The socket of the request being served, or -1. Set by the accept loop, written into by
// the script writers from any thread that holds the state lock; a command that hands the
// connection to a thread or child takes it out with take_fd (util/holders.h), which leaves
// -1, so the accept loop leaves it open.
extern std::atomic<int> current_connection;

// The field list as a debug line may show it: the value of each field that carries a secret
// replaced by "***", everything else as given.
std::string redacted_fields(const char *list);
// Whether `text`, URL-decoded, holds the name of a field that carries a secret as a word of
// its own (letters, digits and "_"): a header line that does is not logged as it is.
bool mentions_secret(const char *text);

// The longest value a post may store, as long as a request line can be: no setting needs
// more. Secrets are exempt.
constexpr size_t max_value_length = 8191;

// Runs a field list (modified in place) under the state lock. Returns the action's result,
// 0 when no action ran, -1 when the CSRF check refused.
int exec_queries(char *list);
