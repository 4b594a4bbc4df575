// The devices' hooks, as no-ops until the daemon installs its own. See hooks.h.
#include "devices/hooks.h"

devices_hook_set devices_hooks = {
    [] {},
    [] { return unique_fd(); },
    [](unique_fd) {},
    [] {},
};
