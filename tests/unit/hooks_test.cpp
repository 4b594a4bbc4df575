#include "array/hooks.h"
#include "devices/hooks.h"

#include <gtest/gtest.h>

#include "daemon/startup.h"
#include "pools/hooks.h"
#include "shares/hooks.h"
#include "state/events.h"

namespace {

// Every member of a hook set, as bytes: a hook left at its default after install_hooks
// compares equal to the default set at its place.
template <typename Set>
void expect_every_hook_installed(const Set &installed, const Set &defaults, const char *set) {
  static_assert(sizeof(Set) % sizeof(void (*)()) == 0, "a hook set holds function pointers only");
  constexpr size_t n = sizeof(Set) / sizeof(void (*)());
  const auto *now = reinterpret_cast<const void *const *>(&installed);
  const auto *was = reinterpret_cast<const void *const *>(&defaults);
  for (size_t i = 0; i < n; i++)
    EXPECT_NE(now[i], was[i]) << set << " hook " << i << " kept its default";
}

}  // namespace

// A hook a lower layer calls but the daemon never installs would silently do nothing.
TEST(Hooks, TheDaemonInstallsEveryHookOfTheLayersBelow) {
  const array_hook_set array_defaults = array_hooks;
  const devices_hook_set devices_defaults = devices_hooks;
  const pools_hook_set pools_defaults = pools_hooks;
  const shares_hook_set shares_defaults = shares_hooks;
  install_hooks();
  expect_every_hook_installed(array_hooks, array_defaults, "array");
  expect_every_hook_installed(devices_hooks, devices_defaults, "devices");
  expect_every_hook_installed(pools_hooks, pools_defaults, "pools");
  expect_every_hook_installed(shares_hooks, shares_defaults, "shares");
  array_hooks = array_defaults;
  devices_hooks = devices_defaults;
  pools_hooks = pools_defaults;
  shares_hooks = shares_defaults;
  set_devs_writer(nullptr);
}
