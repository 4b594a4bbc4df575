// Jobs read from var.ini, and the lines and JSON shown for them. See progress.h.
//
// Every function is pure: the keys in, a job or a text out. A missing or broken number
// reads as 0, so a half-written picture shows as no progress rather than as nonsense, and
// percentages stop at 99.9 until the job is seen to end.
#include "progress.h"

#include "text.h"

namespace orvanctl {

// A missing key or a value parse_u64 rejects reads as 0, so callers never tell absent from zero.
static uint64_t number(const ini_flat &var, std::string_view key) {
  uint64_t v = 0;
  const std::string *s = find(var, key);
  return s && parse_u64(*s, v) ? v : 0;
}

// The literal text "(null)" reads as empty, the same as a missing key.
static std::string text_of(const ini_flat &var, std::string_view key) {
  const std::string *s = find(var, key);
  return s && *s != "(null)" ? *s : std::string();
}

// Jobs from the array's own state (fsState) come first and return early; only when none matches is
// the resync group of keys consulted.
job read_job(const ini_flat &var) {
  job j;
  std::string fs = text_of(var, "fsState");
  j.text = text_of(var, "fsProgress");
  // The array's own state changes first: a check paused by a format is the format's.
  if (fs == "Starting") j.kind = job_kind::start;
  if (fs == "Stopping") j.kind = job_kind::stop;
  if (fs == "Formatting") j.kind = job_kind::format;
  if (fs == "Copying") {
    j.kind = job_kind::copy;
    uint64_t pct = number(var, "fsCopyPrcnt");
    // fsCopyPrcnt is whole percent, so 42 becomes 420 tenths (42.0%); 100 or more is held at 999
    // so 100.0% is shown only by finished().
    j.percent_tenths = static_cast<int>(pct >= 100 ? 999 : pct * 10);
  }
  if (j.kind != job_kind::none) return j;

  uint64_t pos = number(var, "mdResyncPos"), size = number(var, "mdResyncSize");
  bool moving = number(var, "mdResync") != 0;
  // Not moving with position 0 is no job at all; not moving with a position left is a paused one.
  if (!moving && pos == 0) return j;
  std::string action = text_of(var, "mdResyncAction");
  // The kind is taken from substrings of mdResyncAction: "check" first, then " D", anything else
  // is a sync.
  if (action.find("check") != std::string::npos)
    j.kind = job_kind::check;
  else if (action.find(" D") != std::string::npos)
    j.kind = job_kind::rebuild;
  else
    j.kind = job_kind::sync;
  j.correcting = number(var, "mdResyncCorr") != 0;
  j.paused = !moving;
  j.has_size = true;
  j.pos_kib = pos;
  j.size_kib = size;
  j.errors = number(var, "sbSyncErrs");
  if (size > 0) {
    // The position is clamped to the size before scaling: pos 500, size 2000 gives 250 tenths
    // (25.0%); the cap keeps it at 99.9% even at pos == size.
    uint64_t tenths = (pos > size ? size : pos) * 1000 / size;
    j.percent_tenths = static_cast<int>(tenths >= 1000 ? 999 : tenths);
  }
  uint64_t dt = number(var, "mdResyncDt"), db = number(var, "mdResyncDb");
  // Speed and ETA need a moving job and both deltas: db 300000 over dt 3 is 100000 KiB/s, and
  // 1000000 KiB left takes 1000000*3/300000 = 10 s; otherwise they keep the job's defaults.
  if (moving && dt > 0 && db > 0) {
    j.speed_kib_s = db / dt;
    uint64_t left = size > pos ? size - pos : 0;
    j.eta_s = static_cast<int64_t>(left * dt / db);
  }
  return j;
}

// Judges a job that was seen to end from the keys read after it; kind is the job that was running,
// not what var.ini shows now.
job_end read_end(job_kind kind, const ini_flat &var) {
  job_end e;
  std::string fs = text_of(var, "fsState");
  std::string progress = text_of(var, "fsProgress");
  switch (kind) {
    case job_kind::check:
    case job_kind::sync:
    case job_kind::rebuild: {
      int64_t code = 0;
      const std::string *exit = find(var, "sbSyncExit");
      // A missing sbSyncExit leaves code 0 and counts as done; an unparsable one becomes -1 and
      // counts as failed; -4 is reported as cancelled with no reason.
      if (exit && !parse_i64(*exit, code, INT32_MIN, INT32_MAX)) code = -1;
      e.ok = code == 0;
      e.word = code == 0 ? "done" : code == -4 ? "cancelled" : "failed";
      if (code != 0 && code != -4)
        e.reason = format("exit code %lld", static_cast<long long>(code));
      break;
    }
    case job_kind::copy:
      // A copy succeeded only when it reached exactly 100 percent.
      e.ok = number(var, "fsCopyPrcnt") == 100;
      e.word = e.ok ? "done" : "failed";
      break;
    case job_kind::format:
    // A format ends with the array started, so it is judged by the same Started state as a start.
    case job_kind::start:
      e.ok = fs == "Started";
      e.word = e.ok ? "done" : "failed";
      if (!e.ok) e.reason = progress;
      break;
    case job_kind::stop:
      e.ok = fs == "Stopped";
      e.word = e.ok ? "done" : "failed";
      if (!e.ok) e.reason = progress;
      break;
    case job_kind::none:
      e.ok = true;
      e.word = "done";
      break;
  }
  return e;
}

const char *job_name(job_kind kind) {
  switch (kind) {
    case job_kind::check: return "check";
    case job_kind::sync: return "sync";
    case job_kind::rebuild: return "rebuild";
    case job_kind::copy: return "copy";
    case job_kind::format: return "format";
    case job_kind::start: return "start";
    case job_kind::stop: return "stop";
    case job_kind::none: break;
  }
  return "none";
}

std::string job_title(const job &j) {
  switch (j.kind) {
    case job_kind::check:
      return j.correcting ? "parity check (correcting)" : "parity check (read-only)";
    case job_kind::sync: return "parity sync";
    case job_kind::rebuild: return "rebuild";
    case job_kind::copy: return "parity copy";
    case job_kind::format: return "format";
    case job_kind::start: return "array start";
    case job_kind::stop: return "array stop";
    case job_kind::none: break;
  }
  return "nothing running";
}

std::string format_size(uint64_t kib) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (kib < 1024) return format("%llu KiB", static_cast<unsigned long long>(kib));
  double v = static_cast<double>(kib);
  int u = 0;
  // The unit in which the value, rounded to one decimal, stays below 1024.
  while (v >= 1023.95 && u < 4) {
    v /= 1024;
    u++;
  }
  return format("%.1f %s", v, units[u]);
}

std::string format_speed(uint64_t kib_s) {
  return format("%.1f MiB/s", static_cast<double>(kib_s) / 1024);
}

std::string format_eta(int64_t s) {
  // Negative means unknown; otherwise the two largest units, e.g. 3725 s prints as 1h02m.
  if (s < 0) return "--";
  long long v = s;
  if (v < 60) return format("%llds", v);
  if (v < 3600) return format("%lldm%02llds", v / 60, v % 60);
  if (v < 86400) return format("%lldh%02lldm", v / 3600, v % 3600 / 60);
  return format("%lldd%02lldh", v / 86400, v % 86400 / 3600);
}

// Tenths as one decimal: 999 prints as 99.9%.
std::string format_percent(int tenths) { return format("%d.%d%%", tenths / 10, tenths % 10); }

std::string progress_line(const job &j) {
  std::string line = job_title(j);
  // Array-state jobs have no percent, only the title and the daemon's text; a job without a size
  // (a copy) stops after the percent.
  if (j.kind == job_kind::format || j.kind == job_kind::start || j.kind == job_kind::stop) {
    if (!j.text.empty()) line += "  " + shown(j.text);
    return line;
  }
  line += "  " + format_percent(j.percent_tenths);
  if (!j.has_size) return line;
  line += "  " + format_size(j.pos_kib) + " of " + format_size(j.size_kib);
  if (j.paused) {
    line += "  paused";
  } else {
    line += "  " + (j.speed_kib_s ? format_speed(j.speed_kib_s) : std::string("-- MiB/s"));
    line += "  ETA " + format_eta(j.eta_s);
  }
  line +=
      format("  %llu error%s", static_cast<unsigned long long>(j.errors), j.errors == 1 ? "" : "s");
  return line;
}

// A successful end shows 100.0% and the full size with ETA 0; a failed one keeps its last percent
// and position with an unknown ETA, and neither shows speed or pause.
job finished(const job &last, const job_end &end) {
  job j = last;
  j.paused = false;
  j.speed_kib_s = 0;
  j.eta_s = -1;
  if (end.ok && j.has_size) {
    j.pos_kib = j.size_kib;
    j.eta_s = 0;
  }
  if (end.ok) j.percent_tenths = 1000;
  return j;
}

// The final line never carries speed or ETA, only the finished figures, the end word and any
// reason.
std::string end_line(const job &last, const job_end &end) {
  job j = finished(last, end);
  std::string line;
  if (j.kind == job_kind::format || j.kind == job_kind::start || j.kind == job_kind::stop)
    line = job_title(j);
  else if (j.has_size)
    line = job_title(j) + "  " + format_percent(j.percent_tenths) + "  " + format_size(j.pos_kib) +
           " of " + format_size(j.size_kib) +
           format("  %llu error%s", static_cast<unsigned long long>(j.errors),
                  j.errors == 1 ? "" : "s");
  else
    line = job_title(j) + "  " + format_percent(j.percent_tenths);
  line += "  " + end.word;
  if (!end.reason.empty()) line += ": " + shown(end.reason);
  return line;
}

// state is the caller's word, escaped by json_string; eta_s is null when negative, and size fields
// appear only for resync kinds.
std::string progress_json(const job &j, const char *state) {
  std::string out =
      format("{\"job\":\"%s\",\"state\":%s", job_name(j.kind), json_string(state).c_str());
  if (j.kind == job_kind::check)
    out += j.correcting ? ",\"correcting\":true" : ",\"correcting\":false";
  out += format(",\"percent\":%d.%d", j.percent_tenths / 10, j.percent_tenths % 10);
  if (j.has_size) {
    out += format(",\"position_kib\":%llu,\"size_kib\":%llu,\"speed_kib_s\":%llu",
                  static_cast<unsigned long long>(j.pos_kib),
                  static_cast<unsigned long long>(j.size_kib),
                  static_cast<unsigned long long>(j.speed_kib_s));
    out += j.eta_s < 0 ? std::string(",\"eta_s\":null")
                       : format(",\"eta_s\":%lld", static_cast<long long>(j.eta_s));
    out += format(",\"errors\":%llu", static_cast<unsigned long long>(j.errors));
  }
  if (!j.text.empty()) out += ",\"text\":" + json_string(j.text);
  out += "}";
  return out;
}

}  // namespace orvanctl
