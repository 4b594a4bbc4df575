// The array's hooks, as no-ops until the daemon installs its own. See hooks.h.
#include "array/hooks.h"

array_hook_set array_hooks = {
    [] { return unique_fd(); },
    [](unique_fd) {},
    [](const char *) {},
};
