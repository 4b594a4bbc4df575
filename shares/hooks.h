// What the shares' code asks of the daemon above it (the pages and the web server), and the
// services' restart a share change needs, whose module itself reads the share table. Every
// hook starts as a harmless no-op, so the share code runs alone in its tests; the daemon
// installs the real ones once at start (daemon/hooks.h).
#pragma once

struct shares_hook_set {
  // Writes a share's new name into the page that asked for it.
  void (*share_name_to_browser)(const char *name);
  // Sends the page to the web server's new origin.
  int (*replace_origin)(const char *scheme, const char *host, const char *port);
  // Starts, reloads or stops the web server.
  int (*signal_nginx)(const char *action);
  // The exports follow a share's change (services.h: restart_services).
  int (*restart_services)();
};
extern shares_hook_set shares_hooks;
