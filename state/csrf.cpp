// The CSRF token. See csrf.h.
#include "state/csrf.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

char token[17];  // "%llX" of 64 bits: at most 16 digits

}  // namespace

int make_csrf_token() {
  unsigned long long v = 0;
  long n;
  do {
    n = syscall(SYS_getrandom, &v, sizeof v, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<long>(sizeof v)) return -1;
  snprintf(token, sizeof token, "%llX", v);
  return 0;
}

const char *csrf_token() { return token; }
