// The CSRF token: made once per start, written into var.ini for the web GUI's forms, and
// required by every field list that runs an action (daemon/query.h).
#pragma once

// Makes the per-start token from 8 bytes of getrandom(2). 0, or -1 when the kernel gave
// none (the caller cannot guard actions without one).
int make_csrf_token();
// Keeps `text` as the token instead: the token of this boot's previous daemon, read back
// from var.ini, so the pages it served stay usable across a restart. 0, or -1 (nothing
// changed) when `text` is not a token's form (1 to 16 upper-case hexadecimal digits).
int keep_csrf_token(const char *text);
// The token as "%llX" text; empty until make_csrf_token has run.
const char *csrf_token();
// 1 when `given` is the token. The whole of `given` is compared every time, so the time
// taken tells nothing of how much of it was right; an unset token matches nothing.
int csrf_token_is(const char *given);
