// The shares' hooks, as no-ops until the daemon installs its own. See hooks.h.
#include "shares/hooks.h"

shares_hook_set shares_hooks = {
    [](const char *) {},
    [](const char *, const char *, const char *) { return 0; },
    [](const char *) { return 0; },
    [] { return 0; },
};
