// The CSRF token. See csrf.h.
#include "state/csrf.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Zeroed as a static, so csrf_token returns "" and csrf_token_is matches nothing until a token is
// made or kept.
char token[17];  // "%llX" of 64 bits: at most 16 digits

}  // namespace

int make_csrf_token() {
  unsigned long long v = 0;
  long n;
  do {
    n = syscall(SYS_getrandom, &v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  // A short read counts as a failure, the same as an error, and leaves the token as it was.
  if (n != static_cast<long>(sizeof v)) return -1;
  snprintf(token, sizeof token, "%llX", v);
  return 0;
}

int keep_csrf_token(const char *text) {
  size_t n = strlen(text);
  if (n == 0 || n >= sizeof token || strspn(text, "0123456789ABCDEF") != n) return -1;
  memcpy(token, text, n + 1);
  return 0;
}

const char *csrf_token() { return token; }

int csrf_token_is(const char *given) {
  size_t n = strlen(token);
  size_t m = strlen(given);
  unsigned diff = n != m;
  // Wrapping the index with i % n keeps every read inside the token when given is longer; the
  // length mismatch is already in diff.
  for (size_t i = 0; i < m; i++) diff |= static_cast<unsigned char>(given[i] ^ token[n ? i % n : 0]);
  return n != 0 && diff == 0;
}
