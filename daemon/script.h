// Script fragments written into the current connection while a command runs. The web GUI
// pages that the request served define the JavaScript functions these call.
#pragma once

#include <string>

// Each returns the byte count once the whole fragment went out, or -1. Every text is
// escaped for its JavaScript string as log_script escapes a line.

// document.title; writes nothing (and returns 0) when title is nullptr.
int write_title(const char *title);
int replace_name_query(const char *text);
// The port is left out when it is the scheme's own (http 80, https 443).
int replace_origin(const char *scheme, const char *host, const char *port);
// One line of output for the page's log, escaped for a JavaScript string. -1 without
// writing when there is no current connection.
int write_log(const char *line);
// The same into the connection `fd` (a program's page that a thread serves); -1 when fd is -1.
int write_log_to(int fd, const char *line);
// The addLog script for one line: the six characters that end or bend a JavaScript string
// escaped, and "</" and "<!" broken so the line cannot close its script element.
std::string log_script(const char *line);
