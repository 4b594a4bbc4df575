/*
 * Moves the superblock between memory and its text file. superblock_load reads the whole file,
 * capped in size, and hands it to superblock_parse, which builds a local copy line by line and
 * stores it only when every line is accepted. superblock_format writes the header fields in a
 * fixed order and one line per recorded slot, in a form the parser reads back, and superblock_save
 * writes that text to a temporary file and renames it over the path.
 */
#include "superblock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/holders.h"

namespace mdsim {

// Must equal the first line exactly; a CR before the LF, as in CRLF files, makes it fail.
static constexpr std::string_view superblock_magic = "mdsim-superblock 1";
// Counted without the LF.
static constexpr size_t line_max = 512;
// Largest file, in bytes, that a load accepts.
static constexpr size_t file_max = 64 * 1024;

// Any value outside the three recorded states, none included, names "none"; format never writes it
// because it skips those slots.
const char *slot_state_name(slot_state s) {
  switch (s) {
    case slot_state::ok: return "ok";
    case slot_state::disabled: return "disabled";
    case slot_state::invalid: return "invalid";
    case slot_state::none: break;
  }
  return "none";
}

// Only slot states count; a superblock with only a name or counters is still empty.
bool superblock::empty() const {
  for (const auto &s : slot)
    if (s.state != slot_state::none) return false;
  return true;
}

// Example: data slots 1 and 3 recorded gives 3 + 2 = 5 (P, D1 to D3, Q). With only parity
// recorded, top stays 0 and the result is 2.
int superblock::num_disks() const {
  if (empty()) return 0;
  int top = 0;
  for (int i = 1; i < parity_q; i++)
    if (slot[i].state != slot_state::none) top = i;
  return top + 2;
}

// The whole text must be the number: from_chars rejects a leading '+' or space, trailing text, and
// a value out of T's range.
template <typename T>
static bool parse_num(std::string_view s, T &out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The value splits at its first two spaces, so an id holds no space and anything after the state
// word makes the state unknown. The size is written into slot before the state is checked; a
// failure leaves no trace because superblock_parse then discards its whole copy.
static bool parse_slot(std::string_view value, sb_slot &slot) {
  size_t a = value.find(' ');
  size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view id = value.substr(0, a), size = value.substr(a + 1, b - a - 1),
                   state = value.substr(b + 1);
  if (id.empty() || !parse_num(size, slot.size_kib)) return false;
  if (state == "ok")
    slot.state = slot_state::ok;
  else if (state == "disabled")
    slot.state = slot_state::disabled;
  else if (state == "invalid")
    slot.state = slot_state::invalid;
  else
    return false;
  slot.id = std::string(id);
  return true;
}

// Line numbers in messages count from 1. Blank lines after the magic are skipped, the key ends at
// the first '=' so a value may contain '=', a later duplicate key overwrites an earlier one, and
// unknown keys leave ok true.
int superblock_parse(const std::string &text, superblock &out, std::string &why) {
  superblock sb;
  std::string_view rest = text;
  bool first = true;
  int number = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    number++;
    if (line.size() > line_max) {
      why = "line " + std::to_string(number) + " too long";
      return -1;
    }
    if (first) {
      if (line != superblock_magic) {
        why = "not an mdsim superblock";
        return -1;
      }
      first = false;
      continue;
    }
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      why = "line " + std::to_string(number) + " has no '='";
      return -1;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    bool ok = true;
    if (key == "name")
      sb.name = std::string(value);
    else if (key == "events")
      ok = parse_num(value, sb.events);
    else if (key == "updated")
      ok = parse_num(value, sb.updated);
    else if (key == "state")
      ok = parse_num(value, sb.state);
    else if (key == "synced")
      ok = parse_num(value, sb.synced);
    else if (key == "synced2")
      ok = parse_num(value, sb.synced2);
    else if (key == "syncErrs")
      ok = parse_num(value, sb.sync_errs);
    else if (key == "syncExit")
      ok = parse_num(value, sb.sync_exit);
    else if (key.starts_with("slot.")) {
      int n = -1;
      // The index bound is checked before sb.slot[n] is touched.
      ok = parse_num(key.substr(5), n) && n >= 0 && n < slot_total && parse_slot(value, sb.slot[n]);
    }
    if (!ok) {
      why = "line " + std::to_string(number) + " is malformed";
      return -1;
    }
  }
  // Still true only for an empty text: any other text yields a first line, which is either the
  // magic or an error.
  if (first) {
    why = "empty file";
    return -1;
  }
  // Every failure returns before this, so the caller's superblock is left as it was.
  out = sb;
  return 0;
}

// The "e" mode asks for close-on-exec. A missing file yields a default superblock and success.
int superblock_load(const std::string &path, superblock &sb, std::string &why) {
  unique_file f(fopen(path.c_str(), "re"));
  if (!f) {
    if (errno == ENOENT) {
      sb = superblock();
      return 0;
    }
    why = std::string("open: ") + strerror(errno);
    return -1;
  }
  std::string text;
  char buf[4096];
  size_t n;
  // The loop stops once the text passes file_max, so at most one buffer beyond the cap is held; a
  // file of exactly file_max bytes is accepted.
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() <= file_max)
    text.append(buf, n);
  bool failed = ferror(f.get());
  f.reset();
  if (failed) {
    why = "read error";
    return -1;
  }
  if (text.size() > file_max) {
    why = "file too large";
    return -1;
  }
  return superblock_parse(text, sb, why);
}

// The header is written even for an empty superblock, and unrecorded slots are left out, so a load
// restores them as none.
std::string superblock_format(const superblock &sb) {
  std::string s(superblock_magic);
  s += "\nname=" + sb.name;
  s += "\nevents=" + std::to_string(sb.events);
  s += "\nupdated=" + std::to_string(sb.updated);
  s += "\nstate=" + std::to_string(sb.state);
  s += "\nsynced=" + std::to_string(sb.synced);
  s += "\nsynced2=" + std::to_string(sb.synced2);
  s += "\nsyncErrs=" + std::to_string(sb.sync_errs);
  s += "\nsyncExit=" + std::to_string(sb.sync_exit);
  s += "\n";
  for (int i = 0; i < slot_total; i++) {
    const sb_slot &slot = sb.slot[i];
    if (slot.state == slot_state::none) continue;
    s += "slot." + std::to_string(i) + "=" + slot.id + " " + std::to_string(slot.size_kib) + " " +
         slot_state_name(slot.state) + "\n";
  }
  return s;
}

int superblock_save(const std::string &path, const superblock &sb) {
  std::string text = superblock_format(sb);
  // O_TRUNC overwrites a .new left behind by an earlier failed save.
  std::string tmp = path + ".new";
  unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return -errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd.get(), text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      fd.reset();
      unlink(tmp.c_str());
      return -e;
    }
    // Short writes resume at the first unwritten byte; EINTR retries the same write.
    done += static_cast<size_t>(w);
  }
  // The close is checked too: a write-back error may be reported only there.
  if (fsync(fd.get()) != 0 || fd.close() != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return -e;
  }
  // Until the rename the old file stays whole; on failure it is kept and the temporary removed.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return -e;
  }
  // Everything up to and including the last '/'; with no '/', npos + 1 wraps to 0, the string is
  // empty and "." is used.
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  unique_fd dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory flush makes the rename durable; its result does not change the return value.
  if (dfd) fsync(dfd.get());
  return 0;
}

}  // namespace mdsim
