// The pools' hooks, as no-ops until the daemon installs its own. See hooks.h.
#include "pools/hooks.h"

pools_hook_set pools_hooks = {
    [](const char *, int) {},
    [](const char *) { return false; },
};
