/*
 * Tests the array maintenance code: the arithmetic that sizes a disk-to-disk copy and steps its
 * progress percent, the chunked copy itself with cancellation and a short source, the refusals
 * logged while the array is busy, and the pure decisions behind wipe, copy and format. The copy
 * tests drive copy_total, copy_percent_step and copy_bytes the way a worker loop would, sharing an
 * atomic percent and an atomic cancel flag. The busy-array test writes mdState and fsState with
 * put_var and sets the global copy_thread_running flag. It then checks the single info line that
 * log_capture records for each refused command.
 */
#include "array/maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "state/var.h"
#include "temp_dir.h"
#include "util/holders.h"
#include "util/log.h"

namespace {

// Step size of each simulated write; the file sizes below are built from it so that full chunks
// and a shorter last chunk both occur.
constexpr uint64_t chunk = 512 * 1024;
// Decimal terabyte: 4 * TB is 4e12 bytes, which takes about 7.6 million passes of the percent loop
// at one chunk per pass.
constexpr uint64_t TB = 1000ull * 1000 * 1000 * 1000;

TEST(CopyArithmetic, ZerosFillToTheDestinationsEndUnlessErasedAndPercentWaitsForTheEnd) {
  struct {
    uint64_t source, dest;
    bool erased;
    uint64_t zeros;
  } cases[] = {
      {4 * TB, 4 * TB, false, 0}, {4 * TB, 8 * TB, false, 4 * TB},
      {4 * TB, 8 * TB, true, 0},  {3 * chunk + 1000, 10 * chunk, false, 7 * chunk - 1000},
      {99, 99, false, 0},  // smaller than one percent of anything
  };
  for (const auto &c : cases) {
    // The table pins copy_total to source plus zeros up to the destination's size, or the source
    // alone when erased. For example, a source of 3 * chunk + 1000 and a destination of 10 * chunk
    // give 7 * chunk - 1000 zeros and a total of exactly 10 * chunk.
    uint64_t total = copy_total(c.source, c.dest, c.erased);
    EXPECT_EQ(total - c.source, c.zeros) << c.source << " " << c.dest << " " << c.erased;
    // The worker's loop, chunk by chunk, starting at 1 percent.
    int percent = 1, last = 1;
    for (uint64_t sum = 0; sum < total;) {
      // Each pass adds a full chunk or whatever remains, so sum lands exactly on total; the
      // 99-byte case makes a single pass with sum = 99.
      sum += std::min(chunk, total - sum);
      // The previous percent is fed back in, so each step can only move from where the last one
      // left off; the asserts require it never to fall, never to rise by more than 1 and never to
      // exceed 99.
      percent = copy_percent_step(total, sum, percent);
      ASSERT_LE(percent, 99) << "100 only once everything is written";
      ASSERT_LE(percent - last, 1) << "one step per chunk at most";
      ASSERT_GE(percent, last);
      last = percent;
    }
    // Reaching 99 from 1 needs at least 98 passes, so only totals longer than 100 chunks are held
    // to it; the 99-byte case stops after one pass.
    if (total > 100 * chunk) {
      EXPECT_EQ(last, 99) << c.source << " " << c.dest;
    }
  }
}

std::string random_bytes(size_t n) {
  // A fixed seed makes the source identical in both erased passes and on every run; each char
  // keeps the low byte of the generator's output.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char &ch : s) ch = static_cast<char>(gen());
  return s;
}

std::string read_file(const std::string &path) {
  // Binary mode keeps the '\0' and '\xAA' bytes intact for the comparisons.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(CopyBytes, TheDestinationHoldsTheSourceThenZerosUnlessErased) {
  // Neither size is a multiple of chunk, so the source ends 12345 bytes into its fourth chunk and
  // the zero tail ends 77 bytes into the sixth.
  const size_t source_size = 3 * chunk + 12345, dest_size = 5 * chunk + 77;
  std::string source = random_bytes(source_size);
  for (bool erased : {false, true}) {
    temp_dir dir;
    std::string src_path = dir.write("src", source);
    // The destination starts as 0xAA bytes so that untouched bytes can be told apart from written
    // zeros.
    std::string dst_path = dir.write("dst", std::string(dest_size, '\xAA'));
    unique_fd src(open(src_path.c_str(), O_RDONLY));
    // Opened without O_TRUNC, so the file keeps its length; the size check after the copy shows
    // that the copy did not change it.
    unique_fd dst(open(dst_path.c_str(), O_WRONLY));
    std::atomic<int> percent{1};
    std::atomic<bool> cancel{false};
    uint64_t total = copy_total(source_size, dest_size, erased);
    // A return of 0 is success; percent and cancel go in as pointers because the call advances the
    // one and polls the other.
    ASSERT_EQ(copy_bytes(src.get(), dst.get(), source_size, total, &percent, &cancel, 3, 0,
                         src_path.c_str(), dst_path.c_str()),
              0);
    std::string out = read_file(dst_path);
    ASSERT_EQ(out.size(), dest_size);
    EXPECT_EQ(out.substr(0, source_size), source);
    // Erased: what lies past the source was never written (here it was not zeros).
    EXPECT_EQ(out.substr(source_size),
              std::string(dest_size - source_size, erased ? '\xAA' : '\0'));
    // Even a finished copy leaves percent at or below 99, the same cap the step loop above
    // enforces.
    EXPECT_LE(percent.load(), 99);
  }
}

TEST(CopyBytes, CancelStopsBeforeTheNextChunkAndAShortSourceFails) {
  temp_dir dir;
  std::string src_path = dir.write("src", random_bytes(2 * chunk));
  std::string dst_path = dir.write("dst", std::string(4 * chunk, 'x'));
  unique_fd src(open(src_path.c_str(), O_RDONLY));
  unique_fd dst(open(dst_path.c_str(), O_WRONLY));
  std::atomic<int> percent{1};
  // With cancel already set, the call gives up before writing its first chunk: it returns 1 and
  // the destination still holds only 'x'.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(
      copy_bytes(src.get(), dst.get(), 2 * chunk, 4 * chunk, &percent, &cancel, 3, 0, "s", "d"), 1);
  EXPECT_EQ(read_file(dst_path), std::string(4 * chunk, 'x'));
  // With cancel cleared, the source is claimed to be 3 chunks while the file holds 2, so the copy
  // must fail with -1 rather than pad with zeros.
  cancel = false;
  // the source claims more than it holds: a read error, never zeros in its place
  EXPECT_EQ(
      copy_bytes(src.get(), dst.get(), 3 * chunk, 4 * chunk, &percent, &cancel, 3, 0, "s", "d"),
      -1);
  EXPECT_LE(percent.load(), 99);
}

// A wipe never runs under a copy (whose destination shows as a new disk), a format, or a
// start or stop between their event hooks; nor does a copy start, or the slot count change
// (which unloads the driver), while a start or a copy runs.
TEST(BusyArray, WipesAndCopiesAreRefusedWithTheReason) {
  // Collects the log lines of each level so that each case can compare the exact reason it logged.
  log_capture cap;
  struct {
    const char *md_state, *fs_state;
    bool copying;
    int (*command)(const char *);
    const char *line;
  } cases[] = {
      {"SWAP_DSBL", "Copying", true, cmdWipefs, "cmdWipefs: Copying"},
      {"SWAP_DSBL", "Stopped", true, cmdWipefs, "cmdWipefs: Copying"},  // before a refresh
      // a copy that ended while var.ini still says so holds nothing up
      {"SWAP_DSBL", "Copying", false, cmdWipefs, "cmdWipefs: unknown identifier: disk1"},
      {"STARTED", "Formatting", false, cmdWipefs, "cmdWipefs: Formatting"},
      {"STOPPED", "Starting", false, cmdWipefs, "cmdWipefs: Starting"},
      {"STARTED", "Stopping", false, cmdWipefs, "cmdWipefs: Stopping"},
      {"SWAP_DSBL", "Starting", false, cmdCopy, "cmdCopy: Starting"},
      {"NEW_ARRAY", "Starting", false, changeSlots, "changeSlots: Starting"},
      {"SWAP_DSBL", "Copying", true, changeSlots, "changeSlots: Copying"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared per case, so each comparison sees only the one line that its command logged.
    cap.clear();
    put_var("mdState=%s", c.md_state);
    put_var("fsState=%s", c.fs_state);
    // The copy flag for slot 0 is set directly. The second case shows that the flag alone blocks
    // while fsState says Stopped. The third shows that fsState Copying without the flag lets the
    // wipe go on to the name lookup, which fails for disk1.
    copy_thread_running[0] = c.copying;
    // Every case must refuse with -1, whichever command is being tried.
    EXPECT_EQ(c.command("disk1"), -1);
    EXPECT_EQ(cap.at(LOG_INFO), std::vector<std::string>{c.line});
  }
  // Reset so that later tests do not see a copy still running.
  copy_thread_running[0] = false;
}

}  // namespace

// Whether a wipe erases, and what, from the facts alone: nothing is erased under a busy
// array, in normal mode, on a mounted volume or on a disk that is neither new nor in a
// started array.
TEST(MaintenanceDecisions, WipefsErasesOnlyWhatIsSafe) {
  // Builds wipe_facts from a known array slot with every other field at its default, then lets the
  // case's lambda change only what it tests.
  auto facts = [](auto change) {
    wipe_facts f;
    f.known = f.array_slot = true;
    change(f);
    return f;
  };
  struct {
    const char *name;
    wipe_facts facts;
    wipe_target target;
    const char *refusal;
  } cases[] = {
      {"busy", facts([](wipe_facts &f) {
         f.busy = "Copying";
         f.new_disk = true;
       }),
       wipe_target::none, "Copying"},
      {"normal mode", facts([](wipe_facts &f) { f.started = f.normal_mode = true; }),
       wipe_target::none, "failed: array started in normal mode"},
      {"stopped, normal mode left from before",
       facts([](wipe_facts &f) { f.normal_mode = f.new_disk = true; }), wipe_target::new_disk, ""},
      {"unknown", facts([](wipe_facts &f) { f.known = false; }), wipe_target::none,
       "unknown identifier: disk9"},
      {"mounted disk", facts([](wipe_facts &f) { f.started = f.mounted = true; }),
       wipe_target::none, "disk9: mounted"},
      {"started disk", facts([](wipe_facts &f) { f.started = true; }), wipe_target::started_disk,
       ""},
      {"started parity", facts([](wipe_facts &f) { f.started = f.parity = true; }),
       wipe_target::none, ""},
      {"started, empty slot", facts([](wipe_facts &f) { f.started = f.no_disk = true; }),
       wipe_target::none, ""},
      {"stopped, new disk", facts([](wipe_facts &f) { f.new_disk = true; }), wipe_target::new_disk,
       ""},
      {"stopped, a disk of the array", facts([](wipe_facts &) {}), wipe_target::none,
       "invalid target: disk9"},
      {"pool", facts([](wipe_facts &f) {
         f.array_slot = false;
         f.pool = true;
       }),
       wipe_target::pool, ""},
      {"mounted pool", facts([](wipe_facts &f) {
         f.array_slot = false;
         f.pool = f.mounted = true;
       }),
       wipe_target::none, "disk9: mounted"},
      {"pool member", facts([](wipe_facts &f) { f.array_slot = false; }), wipe_target::none,
       "invalid target: disk9"},
  };
  for (const auto &c : cases) {
    // "disk9" is the name that decide_wipefs puts into its refusal text. The started-parity and
    // empty-slot cases show that a target of none may come with an empty refusal.
    wipe_decision d = decide_wipefs(c.facts, "disk9");
    EXPECT_EQ(d.target, c.target) << c.name;
    EXPECT_EQ(d.refusal, c.refusal) << c.name;
  }
}

TEST(MaintenanceDecisions, CopyAndFormatAreRefusedWithTheReason) {
  // A busy reason passed as the third argument is returned as the refusal itself, as the
  // "Starting" case shows.
  EXPECT_EQ(copy_refusal("SWAP_DSBL", false, nullptr), "");
  EXPECT_EQ(copy_refusal("STOPPED", false, nullptr), "wrong md_state (STOPPED)");
  EXPECT_EQ(copy_refusal("SWAP_DSBL", true, nullptr), "already copying");
  EXPECT_EQ(copy_refusal("SWAP_DSBL", false, "Starting"), "Starting");

  // The two masks must be equal. A null first mask prints as empty text, and a null first mask
  // with an empty second one is no refusal at all.
  EXPECT_EQ(format_refusal("Started", "5", "5"), "");
  EXPECT_EQ(format_refusal("Stopped", "5", "5"), "not started");
  EXPECT_EQ(format_refusal("Started", "4", "5"), "invalid mask1: 4 mask2: 5");
  EXPECT_EQ(format_refusal("Started", nullptr, "5"), "invalid mask1:  mask2: 5");
  EXPECT_EQ(format_refusal("Started", nullptr, ""), "");  // nothing to format, nothing posted

  struct {
    bool fs_slot;
    const char *status;
    bool luks_reformat, locked;
    format_choice choice;
  } slots[] = {
      {true, "Unmountable: unsupported or no file system", false, false, format_choice::format},
      {true, "Mounted", false, false, format_choice::leave},
      {false, "Unmountable: no file system", false, false, format_choice::leave},
      {true, "Unmountable: wrong key", false, true, format_choice::keep_locked},
      {true, "Unmountable: wrong key", true, true, format_choice::format},
      {true, "Unmountable", false, false, format_choice::format},
      {true, "Unmountable: no file system", false, false, format_choice::format},
      // nothing says these are empty: a slow disk, a disk another mount hides
      {true, "Unmountable: the disk did not answer", false, false, format_choice::keep_held},
      {true, "Unmountable: the disk did not answer", true, true, format_choice::keep_held},
      {true, "Unmountable: another file system is mounted at its mount point", false, false,
       format_choice::keep_held},
  };
  // Slots without a file system are left alone, and a wrong key keeps the disk locked unless
  // luks_reformat is set. Statuses that do not show the disk to be empty keep it held even when a
  // LUKS reformat is allowed.
  for (const auto &s : slots)
    EXPECT_EQ(decide_format(s.fs_slot, s.status, s.luks_reformat, s.locked), s.choice)
        << s.status << " " << s.luks_reformat << s.locked;
}
