// What the kernel has mounted where, read from /proc/mounts.
//
// A daemon that starts while the array already runs (after a crash or an upgrade) takes
// over what it finds mounted instead of mounting again; this is how it looks.
#pragma once

#include <string>

// The whole mount table text (the format of /proc/mounts); "" when it cannot be read.
std::string mount_table();
// The file system type mounted at `dir` (the last mount there), or "" when nothing is.
// Paths are compared as the kernel lists them, with its octal escapes undone.
std::string mounted_type(const char *dir);
// The same, read from the mount table text `table` (the format of /proc/mounts).
std::string mounted_type_in(const std::string &table, const char *dir);
// The source of the last mount at `dir` (a device path, a pool's dataset), or "" when
// nothing is mounted there; the same, read from a mount table text.
std::string mounted_source(const char *dir);
std::string mounted_source_in(const std::string &table, const char *dir);
