// The CSRF token: made once per start, written into var.ini for the web GUI's forms, and
// required by every field list that runs an action (daemon/query.h).
#pragma once

// Makes the per-start token from 8 bytes of getrandom(2). 0, or -1 when the kernel gave
// none (the caller cannot guard actions without one).
int make_csrf_token();
// The token as "%llX" text; empty until make_csrf_token has run.
const char *csrf_token();
