// What the kernel has mounted where, read from /proc/mounts.
//
// A daemon that starts while the array already runs (after a crash or an upgrade) takes
// over what it finds mounted instead of mounting again; this is how it looks.
#pragma once

#include <string>
#include <vector>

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

// Whether `path` lies at or under the directory `dir` ("/mnt/disk1/a" is under "/mnt/disk1",
// "/mnt/disk10" is not).
bool path_under(const std::string &path, const std::string &dir);
// The processes that keep something under `dir` in use (their working or root directory,
// their program, an open file), each as "name (pid)", in pid order; found by a scan of
// `proc`, so only what the scanner may see there, and only paths, never a stat that could
// hang on a dead file system.
std::vector<std::string> processes_using(const std::string &dir, const char *proc = "/proc");
