// The one way the daemon replaces a file: settings files on the boot volume, the state
// files, and the pool and share files.
//
// Why: a reader (the web GUI, the next boot) must see either the old file or the new one,
// never a half-written one, and a full disk or a crash must not cost the old file.
//
// How: the text is written to "<path>.new"; commit() flushes it, fsyncs it, closes it and
// renames it over <path>; when the file lies on the boot volume (/boot) the directory is
// fsynced too, so the rename itself survives a power cut.
//
// Invariants:
// - "<path>.new" never outlives a failure: a failed commit and a writer destroyed without
//   a commit (an early return, a failed generator) both remove it.
// - <path> is only ever replaced by rename(2), so it always holds a complete version.
// - With only_when_changed, a new file with the same bytes as <path> is dropped instead:
//   an unchanged file keeps its inode, and a watcher sees a rename only for a change.
#pragma once

#include <cstdio>
#include <string>

#include "util/holders.h"

class atomic_file {
 public:
  enum replace_rule { always_replace, only_when_changed };

  atomic_file() = default;
  ~atomic_file();  // removes an uncommitted "<path>.new"
  atomic_file(const atomic_file &) = delete;
  atomic_file &operator=(const atomic_file &) = delete;

  // Creates (truncates) "<path>.new" for writing. 0, or -errno; nothing is logged.
  int open(const char *path);
  // Where the text goes, between open and commit.
  FILE *file() const { return f_.get(); }
  const std::string &path() const { return path_; }
  const std::string &temp_path() const { return temp_; }

  // Moves the new file into place (see above). Errors are logged on behalf of `func` as
  // "write: <temp>", "unlink: <temp>" or "rename: <temp> <path>"; with only_when_changed the
  // outcome is a debug line "unlinking: <temp>" or "renaming: <temp>". 0, or -errno (-EIO
  // for a failed write whose errno is lost) with <path> untouched and "<path>.new" gone
  // (a failed unlink is tried again by the destructor).
  int commit(const char *func, replace_rule rule = always_replace);

 private:
  std::string path_;
  std::string temp_;
  unique_file f_;
  bool pending_ = false;  // "<path>.new" exists and is ours to remove
};

// Both files exist and hold the same bytes (two empty files are equal).
// Makes a file just created durable where it is: fsyncs it and the directory holding it, so
// that a power cut cannot take it back. false when either fails.
bool sync_file_and_directory(const char *path);
// syncfs of the one file system that holds `path`: what was written there reaches its
// medium, and nothing of the machine's other file systems is waited for. false on failure.
bool sync_file_system(const char *path);

bool same_content(const char *a, const char *b);
// The file exists and holds exactly these `size` bytes. Reads it, creates nothing: a writer
// that has its new text in memory asks this first and opens no "<path>.new" for a text
// that did not change.
bool file_holds(const char *path, const char *text, size_t size);
