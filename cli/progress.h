// What a long job looks like from var.ini, and how the client shows it.
//
// The daemon publishes one picture of the machine; a job is read from it each time it
// changes: a parity check, sync or rebuild from the md driver's keys (position and size in
// KiB, mdResyncDb KiB moved in the last mdResyncDt seconds, mdResync nonzero while the sync
// moves), a parity-disk copy from fsCopyPrcnt, a format, start or stop from fsState and its
// progress text. Everything here is a pure function of the keys, so it is tested on tables.
#pragma once

#include <cstdint>
#include <string>

#include "ini.h"

namespace orvanctl {

enum class job_kind { none, check, sync, rebuild, copy, format, start, stop };

struct job {
  job_kind kind = job_kind::none;
  bool correcting = false;  // a check that mends parity
  bool paused = false;
  bool has_size = false;  // position and size are known (the md driver's jobs)
  uint64_t pos_kib = 0, size_kib = 0;
  uint64_t speed_kib_s = 0;  // 0: not measured yet (or paused)
  int64_t eta_s = -1;        // -1: unknown
  int percent_tenths = 0;    // 0..1000, never 1000 before the job ends
  uint64_t errors = 0;
  std::string text;  // the daemon's progress text, when it has one
};

// The job running now, if any (kind none when nothing runs).
job read_job(const ini_flat &var);

// How a finished job ended, read from the keys after it: ok, and a word for people
// ("done", "cancelled", "failed") with the daemon's reason where it gave one.
struct job_end {
  bool ok = false;
  std::string word;
  std::string reason;
};
job_end read_end(job_kind kind, const ini_flat &var);

// "check", "sync", "rebuild", "copy", "format", "start", "stop" (or "none").
const char *job_name(job_kind kind);
// The name people read: "parity check (correcting)", "parity sync", ...
std::string job_title(const job &j);

std::string format_size(uint64_t kib);     // "512 KiB", "511.9 MiB", "18.2 TiB"
std::string format_speed(uint64_t kib_s);  // "19.5 MiB/s"
std::string format_eta(int64_t seconds);   // "45s", "3m05s", "2h07m", "1d03h", "--"
std::string format_percent(int tenths);    // "42.3%"

// The one live line of a job: title, percent, position of size, speed, ETA, errors.
std::string progress_line(const job &j);
// The job as it stood when it ended: at 100% (position at size) when it completed.
job finished(const job &last, const job_end &end);
// The line after the job ended (the percent at 100 when it completed).
std::string end_line(const job &last, const job_end &end);
// One JSON object (without a line end) for a --json watcher; state is "running",
// "paused", or the end's word.
std::string progress_json(const job &j, const char *state);

}  // namespace orvanctl
