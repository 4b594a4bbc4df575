// The client's pure logic on tables: what a user reads (progress lines, sizes, ETAs), what
// it posts (form bodies), and what it reads (state files, log lines, the channel's stream,
// its own command line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"
#include "channel.h"
#include "commands.h"
#include "daemon_link.h"
#include "ini.h"
#include "progress.h"
#include "syslog.h"
#include "text.h"

using namespace orvanctl;

// Each u64 row starts the output at 7, so a failed parse is seen to leave it untouched. The last
// two rows put the bound exactly at 2^64-1: one past it is refused as overflow rather than
// wrapped. A sign or a leading space is refused as well.
TEST(Text, NumbersEncodingsAndBase64) {
  struct {
    const char *text;
    bool ok;
    uint64_t value;
  } u64[] = {{"0", true, 0},
             {"524256", true, 524256},
             {"", false, 0},
             {"-1", false, 0},
             {"12a", false, 0},
             {" 1", false, 0},
             {"18446744073709551615", true, UINT64_MAX},
             {"18446744073709551616", false, 0}};
  for (const auto &c : u64) {
    uint64_t v = 7;
    EXPECT_EQ(parse_u64(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
  }
  // parse_i64 takes its bounds as arguments, here the int32 range; "-4" passes, while a doubled
  // sign is not a number.
  int64_t i = 0;
  EXPECT_TRUE(parse_i64("-4", i, INT32_MIN, INT32_MAX));
  EXPECT_EQ(i, -4);
  EXPECT_FALSE(parse_i64("--4", i, INT32_MIN, INT32_MAX));

  // A space becomes '+', and every byte outside letters, digits and ~._- becomes %XX in capital
  // hex. A multibyte UTF-8 letter gets one escape per byte, so no value can add a field to a form
  // body.
  EXPECT_EQ(url_encode("Add Share"), "Add+Share");
  EXPECT_EQ(url_encode("a&b=c%d+e/f"), "a%26b%3Dc%25d%2Be%2Ff");
  EXPECT_EQ(url_encode("\xc3\xa9~._-"), "%C3%A9~._-");
  EXPECT_EQ(json_string("say \"hi\"\\\n\x01"), "\"say \\\"hi\\\"\\\\\\n\\u0001\"");
  // The base64 rows cover each remainder of three: one leftover byte pads with two '=', two
  // leftover bytes with one, and none with nothing; empty input stays empty.
  struct {
    const char *in, *out;
  } b64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"it's $(id)", "aXQncyAkKGlkKQ=="}};
  for (const auto &c : b64) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

// Text from the daemon, a state file or the log reaches a terminal with no control byte left.
TEST(Text, ShownTextCarriesNoControlByte) {
  // A C0 control or DEL becomes \x and two lowercase hex digits, and valid UTF-8 stays whole. A
  // two-byte sequence that decodes to a C1 control is escaped byte by byte, as are bytes that
  // start no valid sequence and a sequence cut short. A backslash is left as it is.
  struct {
    const char *in, *out;
  } cases[] = {
      {"plain text, 100%", "plain text, 100%"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"tab\tcr\rlf\ndel\x7f", "tab\\x09cr\\x0dlf\\x0adel\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\xc2\\x9b2J"},  // U+009B, the 8-bit CSI
      {"lone \x9b"
       "2J \xff",
       "lone \\x9b2J \\xff"},  // no UTF-8 at all
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto &c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
  // Every byte value but zero is put in one string, including runs that form no valid sequence.
  // Whatever shown makes of them, no output byte may fall below 0x20 or equal 0x7f.
  std::string every;
  for (int b = 1; b < 256; b++) every += static_cast<char>(b);
  for (char c : shown(every)) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 || u == 0x7f) << static_cast<int>(u);
  }
}

// The client refuses what the daemon refuses, before it posts: a refused name would leave
// the command acting on nothing, and the client guessing why.
TEST(Text, ShareNamesAsTheDaemonChecksThem) {
  // The reserved names come as one comma-separated string.
  const char *reserved = "flash,boot,user,user0,disk1,parity";
  // taken is true when share_name_refusal returns an empty refusal. The rows probe the 40-byte
  // length limit, each forbidden character, a leading space or dot, and names refused whatever the
  // list holds. "trail." passes because only a leading dot is refused.
  struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"photos", true},
      {"-rf x", true},
      {"My Share's (2)", true},
      {"caf\xc3\xa9", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"", false},
      {"h4\"bad", false},
      {"old\"share", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {" lead", false},
      {".hidden", false},
      {"..", false},
      {"trail.", true},
      {"Global", false},
      {"HOMES", false},
      {"printers", false},
      {"flash", false},
      {"disk1", false},
      {"disk", true},   // not in this list
      {"Flash", true},  // the reserved names are matched exactly, as the daemon does
  };
  for (const auto &c : cases)
    EXPECT_EQ(share_name_refusal(c.name, reserved).empty(), c.taken) << shown(c.name);
  // A refusal is a sentence for the user that names the offending character. With an empty
  // reserved list, an ordinary name gets no refusal.
  EXPECT_EQ(share_name_refusal("x\"y", reserved), "a share name may not hold \"");
  EXPECT_EQ(share_name_refusal("any", ""), "");
}

TEST(Ini, FlatAndSectionedFilesAsTheDaemonWritesThem) {
  // Six lines go in and four keys come out. A line without '=' and a line with an empty key are
  // dropped, an unquoted value is kept as it stands, and the CR before LF is removed. Only the
  // outer quotes are stripped, so inner quotes stay part of the value.
  ini_flat var = parse_flat(
      "mdState=\"STARTED\"\nfsProgress=\"say \"hi\"\"\nempty=\"\"\n"
      "broken line\n=\"no key\"\nbare=x\r\n");
  ASSERT_EQ(var.size(), 4u);
  EXPECT_EQ(*find(var, "mdState"), "STARTED");
  EXPECT_EQ(*find(var, "fsProgress"), "say \"hi\"");  // a quote inside is the value's
  EXPECT_EQ(*find(var, "empty"), "");
  EXPECT_EQ(*find(var, "bare"), "x");
  EXPECT_EQ(find(var, "missing"), nullptr);
  // value_or falls back only for a missing key; an empty value, such as "empty", is still found.
  EXPECT_EQ(value_or(var, "missing", "?"), "?");

  // A key before the first header belongs to no section and is not handed to the first one. A
  // header with no keys after it still makes a section, and the quotes around its name are
  // removed.
  auto s = parse_sections(
      "stray=\"1\"\n[\"parity\"]\nidx=\"0\"\ndevice=\"sdb\"\n"
      "[\"disk1\"]\nidx=\"1\"\n[\"my share\"]\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "parity");
  EXPECT_EQ(*s[0].get("device"), "sdb");
  EXPECT_EQ(s[0].get("stray"), nullptr);
  EXPECT_EQ(s[1].keys.size(), 1u);
  EXPECT_EQ(s[2].name, "my share");
}

TEST(Progress, JobsReadFromVar) {
  struct {
    const char *name, *var;
    job_kind kind;
    bool paused;
    int tenths;
    uint64_t speed;
    int64_t eta;
  } cases[] = {
      {"idle", "fsState=\"Started\"\nmdResync=\"0\"\nmdResyncPos=\"0\"\n", job_kind::none, false, 0,
       0, -1},
      {"check running",
       "mdResync=\"1000\"\nmdResyncPos=\"250\"\nmdResyncSize=\"1000\"\n"
       "mdResyncAction=\"check P\"\nmdResyncDt=\"2\"\nmdResyncDb=\"100\"\n",
       job_kind::check, false, 250, 50, 15},
      {"first moments: no speed yet",
       "mdResync=\"1000\"\nmdResyncPos=\"0\"\nmdResyncSize=\"1000\"\n"
       "mdResyncAction=\"check P\"\nmdResyncDt=\"0\"\n",
       job_kind::check, false, 0, 0, -1},
      {"paused",
       "mdResync=\"0\"\nmdResyncPos=\"333\"\nmdResyncSize=\"1000\"\n"
       "mdResyncAction=\"check P Q\"\nmdResyncDt=\"0\"\nmdResyncDb=\"0\"\n",
       job_kind::check, true, 333, 0, -1},
      {"parity sync",
       "mdResync=\"9\"\nmdResyncPos=\"1\"\nmdResyncSize=\"3\"\n"
       "mdResyncAction=\"recon P\"\n",
       job_kind::sync, false, 333, 0, -1},
      {"rebuild",
       "mdResync=\"9\"\nmdResyncPos=\"2\"\nmdResyncSize=\"3\"\n"
       "mdResyncAction=\"recon D2\"\n",
       job_kind::rebuild, false, 666, 0, -1},
      {"at the size, not yet done",
       "mdResync=\"9\"\nmdResyncPos=\"3\"\nmdResyncSize=\"3\"\n"
       "mdResyncAction=\"check P\"\n",
       job_kind::check, false, 999, 0, -1},
      {"copy", "fsState=\"Copying\"\nfsCopyPrcnt=\"57\"\n", job_kind::copy, false, 570, 0, -1},
      {"a format pauses the check: the format shows",
       "fsState=\"Formatting\"\nmdResync=\"0\"\nmdResyncPos=\"5\"\nmdResyncSize=\"9\"\n",
       job_kind::format, false, 0, 0, -1},
      {"start", "fsState=\"Starting\"\nfsProgress=\"Mounting disks...\"\n", job_kind::start, false,
       0, 0, -1},
  };
  // The check row worked through: 250 of 1000 KiB is 250 tenths, and 100 KiB over 2 s is 50 KiB/s,
  // so the 750 KiB left take 15 s. With mdResyncDt 0 nothing has been measured, so speed stays 0
  // and the ETA stays -1.
  for (const auto &c : cases) {
    job j = read_job(parse_flat(c.var));
    // The action word picks the kind: "check" gives a check, "recon P" a sync, and "recon D2" a
    // rebuild. An idle machine at position 0 with mdResync 0 reads as none, not as a paused check.
    EXPECT_EQ(j.kind, c.kind) << c.name;
    // A position with mdResync 0 reads as paused. When fsState says Formatting, the format is the
    // job shown instead, unpaused and at 0.
    EXPECT_EQ(j.paused, c.paused) << c.name;
    // Percent is position times 1000 over size, truncated: 1 of 3 gives 333, and 2 of 3 gives 666,
    // not 667. 3 of 3 gives 999 because the job has not ended yet. A copy's whole-number 57
    // becomes 570.
    EXPECT_EQ(j.percent_tenths, c.tenths) << c.name;
    EXPECT_EQ(j.speed_kib_s, c.speed) << c.name;
    EXPECT_EQ(j.eta_s, c.eta) << c.name;
  }
}

// md jobs end on sbSyncExit: 0 means done, -4 means cancelled, and -5 means failed with the exit
// code as the reason. A copy is done only at 100. A start or format is done when fsState reaches
// Started, and a failed start takes fsProgress as its reason.
TEST(Progress, HowJobsEnd) {
  struct {
    job_kind kind;
    const char *var;
    bool ok;
    const char *word, *reason;
  } cases[] = {
      {job_kind::check, "sbSyncExit=\"0\"\n", true, "done", ""},
      {job_kind::check, "sbSyncExit=\"-4\"\n", false, "cancelled", ""},
      {job_kind::sync, "sbSyncExit=\"-5\"\n", false, "failed", "exit code -5"},
      {job_kind::copy, "fsCopyPrcnt=\"100\"\n", true, "done", ""},
      {job_kind::copy, "fsCopyPrcnt=\"1\"\n", false, "failed", ""},
      {job_kind::start, "fsState=\"Started\"\n", true, "done", ""},
      {job_kind::start, "fsState=\"Stopped\"\nfsProgress=\"stale configuration\"\n", false,
       "failed", "stale configuration"},
      {job_kind::format, "fsState=\"Started\"\n", true, "done", ""},
  };
  for (const auto &c : cases) {
    job_end e = read_end(c.kind, parse_flat(c.var));
    EXPECT_EQ(e.ok, c.ok) << c.var;
    EXPECT_EQ(e.word, c.word) << c.var;
    EXPECT_EQ(e.reason, c.reason) << c.var;
  }
}

// Units step by powers of 1024, with one decimal above KiB. A value that would round to 1024.0 in
// one unit is shown in the next: 1048544 KiB (about 1023.97 MiB) shows as 1.0 GiB, while 1048472
// KiB stays 1023.9 MiB.
TEST(Progress, SizesSpeedsEtasAndPercents) {
  struct {
    uint64_t kib;
    const char *text;
  } sizes[] = {{0, "0 KiB"},           {1023, "1023 KiB"},          {1024, "1.0 MiB"},
               {524256, "512.0 MiB"},  {1048472, "1023.9 MiB"},     {1048544, "1.0 GiB"},
               {16777216, "16.0 GiB"}, {19531250000ull, "18.2 TiB"}};
  for (const auto &c : sizes) EXPECT_EQ(format_size(c.kib), c.text) << c.kib;
  // ETAs use two units: seconds alone under a minute, then minutes and padded seconds, hours and
  // minutes, and days and hours. The smaller unit is truncated, so 86399 s is 23h59m, and -1 shows
  // as "--".
  struct {
    int64_t s;
    const char *text;
  } etas[] = {{-1, "--"},        {0, "0s"},        {59, "59s"},     {60, "1m00s"},
              {185, "3m05s"},    {3599, "59m59s"}, {3600, "1h00m"}, {7620, "2h07m"},
              {86399, "23h59m"}, {86400, "1d00h"}, {97200, "1d03h"}};
  for (const auto &c : etas) EXPECT_EQ(format_eta(c.s), c.text) << c.s;
  // 19968 KiB/s divided by 1024 is 19.5 MiB/s. Percent tenths always show one decimal, so 1000
  // shows as 100.0%.
  EXPECT_EQ(format_speed(19968), "19.5 MiB/s");
  EXPECT_EQ(format_percent(0), "0.0%");
  EXPECT_EQ(format_percent(423), "42.3%");
  EXPECT_EQ(format_percent(1000), "100.0%");
}

TEST(Progress, LinesAndJsonAUserReads) {
  // 221696 of 524256 KiB is 422 tenths, shown as 42.2%. 221696/1024 is 216.5 MiB, and 524256/1024
  // is about 511.97, shown as 512.0 MiB. The 302560 KiB left at 19968 KiB/s take 15.15 s, shown as
  // 15s. mdResyncCorr 1 adds "(correcting)", and sbSyncErrs 1 gives the singular "1 error".
  job check = read_job(parse_flat(
      "mdResync=\"524256\"\nmdResyncPos=\"221696\"\nmdResyncSize=\"524256\"\nmdResyncCorr=\"1\"\n"
      "mdResyncAction=\"check P\"\nmdResyncDt=\"1\"\nmdResyncDb=\"19968\"\nsbSyncErrs=\"1\"\n"));
  EXPECT_EQ(
      progress_line(check),
      "parity check (correcting)  42.2%  216.5 MiB of 512.0 MiB  19.5 MiB/s  ETA 15s  1 error");
  // A paused job shows "paused" in place of speed and ETA, and keeps its percent, position and
  // errors.
  job paused = check;
  paused.paused = true;
  EXPECT_EQ(progress_line(paused),
            "parity check (correcting)  42.2%  216.5 MiB of 512.0 MiB  paused  1 error");
  // Only an ok end moves the line to 100% with the position at the size; a cancelled end keeps
  // where the job stood. The end word closes the line, after the errors.
  job_end done{true, "done", ""};
  EXPECT_EQ(end_line(check, done),
            "parity check (correcting)  100.0%  512.0 MiB of 512.0 MiB  1 error  done");
  job_end cancelled{false, "cancelled", ""};
  EXPECT_EQ(end_line(check, cancelled),
            "parity check (correcting)  42.2%  216.5 MiB of 512.0 MiB  1 error  cancelled");
  // percent is a JSON number with one decimal, and sizes and speed are raw KiB. After finished(),
  // the position equals the size, speed and ETA are 0, and the errors are kept.
  EXPECT_EQ(progress_json(check, "running"),
            "{\"job\":\"check\",\"state\":\"running\",\"correcting\":true,\"percent\":42.2,"
            "\"position_kib\":221696,\"size_kib\":524256,\"speed_kib_s\":19968,\"eta_s\":15,"
            "\"errors\":1}");
  EXPECT_EQ(progress_json(finished(check, done), "done"),
            "{\"job\":\"check\",\"state\":\"done\",\"correcting\":true,\"percent\":100.0,"
            "\"position_kib\":524256,\"size_kib\":524256,\"speed_kib_s\":0,\"eta_s\":0,"
            "\"errors\":1}");
  // A start has no size, so its line is the title plus the daemon's text. A failed end puts the
  // reason after the word.
  job start = read_job(parse_flat("fsState=\"Starting\"\nfsProgress=\"Mounting disks...\"\n"));
  EXPECT_EQ(progress_line(start), "array start  Mounting disks...");
  job_end failed{false, "failed", "stale configuration"};
  EXPECT_EQ(end_line(start, failed), "array start  failed: stale configuration");
}

// For rows that parse, the test checks the verb, flags, target and comment; refused rows only need
// a nonempty error. --json is taken before or after the command, and "--" ends options so "-odd"
// is a name. A password is refused in either option form. "--help" after a command still parses,
// as the help verb.
TEST(Args, CommandLines) {
  struct {
    std::vector<std::string> args;
    bool ok;
    verb what;
    bool json, correct;
    const char *target, *comment;
  } cases[] = {
      {{"status"}, true, verb::status, false, false, "", ""},
      {{"--json", "status"}, true, verb::status, true, false, "", ""},
      {{"status", "--json"}, true, verb::status, true, false, "", ""},
      {{"check"}, true, verb::check, false, false, "", ""},
      {{"check", "--correct"}, true, verb::check, false, true, "", ""},
      {{"check", "--nocorrect"}, true, verb::check, false, false, "", ""},
      {{"check", "--correct", "--nocorrect"}, false, verb::help, false, false, "", ""},
      {{"check", "pause"}, true, verb::check_pause, false, false, "", ""},
      {{"check", "cancel"}, true, verb::check_cancel, false, false, "", ""},
      {{"check", "pause", "--correct"}, false, verb::help, false, false, "", ""},
      {{"check", "now"}, false, verb::help, false, false, "", ""},
      {{"spin", "down"}, true, verb::spin_down, false, false, "", ""},
      {{"spin", "up", "disk1"}, true, verb::spin_up, false, false, "disk1", ""},
      {{"spin", "sideways"}, false, verb::help, false, false, "", ""},
      {{"spin", "up", "a", "b"}, false, verb::help, false, false, "", ""},
      {{"share", "add", "media", "--comment", "films and music"},
       true,
       verb::share_add,
       false,
       false,
       "media",
       "films and music"},
      {{"share", "add", "--", "-odd"}, true, verb::share_add, false, false, "-odd", ""},
      {{"share", "rm"}, false, verb::help, false, false, "", ""},
      {{"user", "add", "alice", "--desc", "Alice A."},
       true,
       verb::user_add,
       false,
       false,
       "alice",
       "Alice A."},
      {{"user", "add", "alice", "--password", "x"}, false, verb::help, false, false, "", ""},
      {{"user", "add", "alice", "--password=x"}, false, verb::help, false, false, "", ""},
      {{"user", "list", "extra"}, false, verb::help, false, false, "", ""},
      {{"log", "-n", "5"}, true, verb::log, false, false, "", ""},
      {{"log", "-n", "0"}, false, verb::help, false, false, "", ""},
      {{"log", "-n"}, false, verb::help, false, false, "", ""},
      {{"start", "now"}, false, verb::help, false, false, "", ""},
      {{"--frobnicate", "status"}, false, verb::help, false, false, "", ""},
      {{"frobnicate"}, false, verb::help, false, false, "", ""},
      {{}, false, verb::help, false, false, "", ""},
      {{"status", "--help"}, true, verb::help, false, false, "", ""},
      {{"--version"}, true, verb::version, false, false, "", ""},
  };
  // The args are joined with spaces only to label a failing row.
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    parsed p = parse_args(c.args);
    EXPECT_EQ(p.ok, c.ok) << line << ": " << p.error;
    if (!p.ok) {
      EXPECT_FALSE(p.error.empty()) << line;
      continue;
    }
    EXPECT_EQ(p.opt.what, c.what) << line;
    EXPECT_EQ(p.opt.json, c.json) << line;
    EXPECT_EQ(p.opt.correct, c.correct) << line;
    EXPECT_EQ(p.opt.target, c.target) << line;
    EXPECT_EQ(p.opt.comment, c.comment) << line;
  }
  // Without -n, the log verb asks for 20 lines.
  EXPECT_EQ(parse_args({"log"}).opt.lines, 20u);
}

// Each refusal names the command and the offending word and, where it can, what would be accepted.
// An empty name after "--" and an out-of-range count are caught as well as unknown words.
TEST(Args, RefusalsSayWhatIsWrong) {
  struct {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"status", "x"}, "'status' takes no argument: 'x'"},
      {{"spin"}, "spin: up or down?"},
      {{"spin", "sideways"}, "spin: up or down, not 'sideways'"},
      {{"spin", "up", "a", "b"}, "spin up: one name at most"},
      {{"spin", "up", "--", ""}, "spin up: an empty name"},
      {{"share", "--x"}, "share: list, add or rm, not '--x'"},
      {{"share", "add"}, "share add: a name is needed"},
      {{"share", "add", "media", "--comment"}, "share add: --comment needs a text"},
      {{"share", "rm", "media", "--comment", "x"}, "share rm: unexpected '--comment'"},
      {{"check", "now"}, "check: unknown action 'now' (pause, resume or cancel)"},
      {{"check", "--correct", "pause"}, "check: unexpected 'pause'"},
      {{"check", "--nocorrect", "--correct"}, "check takes one of --correct and --nocorrect"},
      {{"user", "rm", "bob", "--password=x"},
       "user rm: a password is never an argument; it is asked for, or read from standard input"},
      {{"log", "-n"}, "log: -n takes a number from 1 to 100000"},
      {{"log", "-n", "100001"}, "log: -n takes a number from 1 to 100000"},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    parsed p = parse_args(c.args);
    EXPECT_FALSE(p.ok) << line;
    EXPECT_EQ(p.error, c.error) << line;
  }
}

// The table is the only place a command is described: each verb has one row, each row's
// words parse back to it, and the usage text made from it is the one users know.
TEST(Args, TheCommandTableDescribesEveryCommand) {
  // Each row is rebuilt into a command line from its word, its sub word and min_names placeholder
  // names. It must parse back to its own verb and have a handler, and seen catches a verb given
  // two rows.
  std::vector<verb> seen;
  for (const command &c : command_table()) {
    std::vector<std::string> args = {c.word};
    if (c.sub) args.push_back(c.sub);
    for (unsigned i = 0; i < c.min_names; i++) args.push_back("name");
    parsed p = parse_args(args);
    EXPECT_TRUE(p.ok) << c.word << " " << (c.sub ? c.sub : "") << ": " << p.error;
    EXPECT_EQ(p.opt.what, c.what) << c.word << " " << (c.sub ? c.sub : "");
    EXPECT_NE(c.handler, nullptr);
    for (verb v : seen) EXPECT_NE(v, c.what) << c.word << " has two rows";
    seen.push_back(c.what);
  }
  // Every verb (alerts_password is the last) but the global --help and --version.
  EXPECT_EQ(seen.size(), static_cast<size_t>(verb::alerts_password) + 1 - 2);
  // The usage text is compared whole, spacing included, so rewording any row's help means changing
  // this expected text too.
  EXPECT_EQ(usage_text(),
            "usage: orvanctl [--json] COMMAND [ARGS]\n"
            "  status                      the array, pools, disks and shares\n"
            "  start | stop                start or stop the array\n"
            "  check [--correct|--nocorrect]   run a parity check and watch it\n"
            "  check pause|resume|cancel   control the running check\n"
            "  format                      format the unmountable volumes\n"
            "  spin up|down [DISK|POOL]    spin disks up or down (all without a name)\n"
            "  share list | add NAME [--comment TEXT] | rm NAME\n"
            "  user list | add NAME [--desc TEXT] | rm NAME   (the password is asked for)\n"
            "  log [-n LINES]              the daemon's latest lines of the system log\n"
            "  watch                       follow the long job that runs now\n"
            "  alerts | alerts test | alerts password   open alerts; a test alert; the mail password (asked for)\n"
            "See orvanctl(1).\n");
}

// Runs of spaces are skipped between words, so the padded day in "Dec  3" does not use up a word.
// In the mdsim line the first word ending in ':' is "mdsim:", so the later "md:" is never looked
// at. A bracketed pid is cut off before an exact compare, so neither look-alike tag counts. A line
// with no space, or an empty one, is refused.
TEST(Syslog, TheDaemonsLinesInEitherTimeStampFormat) {
  struct {
    const char *line;
    bool ours;
    const char *message;
  } cases[] = {
      {"Dec 13 14:44:39 zarvo orvand[812]: cmdStart: already started", true,
       "cmdStart: already started"},
      {"Dec  3 04:04:09 zarvo orvand: cmdStop: not started", true, "cmdStop: not started"},
      {"2026-12-13T14:44:39.123456+00:00 zarvo orvand[812]: Invalid user name", true,
       "Invalid user name"},
      {"Dec 13 14:44:39 zarvo mdsim: md: sync start: check P", false, ""},
      {"Dec 13 14:44:39 zarvo notorvand[1]: x", false, ""},
      {"Dec 13 14:44:39 zarvo orvanda: x", false, ""},
      {"garbage", false, ""},
      {"", false, ""},
  };
  for (const auto &c : cases) {
    std::string_view msg;
    EXPECT_EQ(daemon_message(c.line, msg), c.ours) << c.line;
    if (c.ours) {
      EXPECT_EQ(msg, c.message) << c.line;
    }
  }
  // refusal_lines drops the closed-connection line and the HTTP status line, which any request may
  // cause, and leaves the reason.
  EXPECT_EQ(refusal_lines({"client closed the connection", "cmdStart: already started",
                           "orvand: HTTP/1.1 500 Internal Server Error"}),
            std::vector<std::string>{"cmdStart: already started"});
}

TEST(Channel, EventStreamMessagesHoweverTheBytesArrive) {
  // The same bytes are fed whole, one at a time and in 7-byte slices, so the parser must carry
  // partial headers and lines across calls. A ':' line is a comment, several data lines join with
  // '\n', and the empty last data line leaves the first message with a trailing newline.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n\r\n";
  const std::string body =
      ": hi\n\nid: 1:0\ndata: a=\"1\"\ndata: b=\"2\"\ndata: \n\nid: 2:0\ndata: c=\"3\"\n\n";
  const std::vector<std::string> want = {"a=\"1\"\nb=\"2\"\n", "c=\"3\""};
  // Whole, then one byte at a time.
  for (size_t step : {head.size() + body.size(), size_t(1), size_t(7)}) {
    event_stream s;
    std::vector<std::string> got;
    std::string all = head + body;
    for (size_t at = 0; at < all.size(); at += step)
      for (auto &m : s.feed(std::string_view(all).substr(at, step))) got.push_back(m);
    EXPECT_EQ(got, want) << step;
    EXPECT_TRUE(s.good());
  }
  // Chunked.
  event_stream chunked;
  // The chunk size line is the data's length in hex, as %zx writes it; the single chunk holds one
  // whole event.
  std::string data = "data: x=\"1\"\n\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", data.size());
  auto got = chunked.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          std::string(size) + "\r\n" + data + "\r\n");
  EXPECT_EQ(got, std::vector<std::string>{"x=\"1\""});
  // A chunk extension is no part of the size; a size line that is no number ends the
  // stream rather than letting a guessed length swallow what follows.
  event_stream extended;
  got = extended.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                      ";x=y \r\n" + data + "\r\n");
  EXPECT_EQ(got, std::vector<std::string>{"x=\"1\""});
  EXPECT_TRUE(extended.good());
  // A size line that is not hex, is empty, carries a sign, holds a space, or has 17 hex digits
  // (more than 64 bits hold) yields no message and marks the stream bad.
  for (const char *line : {"zz", "", "-1", "1 2", "11111111111111111"}) {
    event_stream broken;
    got = broken.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(line) +
                      "\r\n" + data + "\r\n");
    EXPECT_TRUE(got.empty()) << line;
    EXPECT_FALSE(broken.good()) << line;
  }
  // Refused.
  event_stream refused;
  // A 403 answer yields no messages and leaves the stream not good.
  EXPECT_TRUE(refused.feed("HTTP/1.1 403 Forbidden\r\n\r\n").empty());
  EXPECT_FALSE(refused.good());
}

TEST(DaemonLink, BodiesAndAnswers) {
  // The token comes last, after the fields in the order given, and an empty field list still
  // yields it. Values are url-encoded as tested above.
  EXPECT_EQ(form_body({{"shareName", "my films"}, {"cmdEditShare", "Add Share"}}, "1F2E"),
            "shareName=my+films&cmdEditShare=Add+Share&csrf_token=1F2E");
  EXPECT_EQ(form_body({}, "A"), "csrf_token=A");
  EXPECT_EQ(status_code("HTTP/1.1 200 OK"), 200);
  EXPECT_EQ(status_code("HTTP/1.1 500 Internal Server Error"), 500);
  // A status that is not all digits, or a line with no status at all, gives 0 rather than a
  // partial number.
  EXPECT_EQ(status_code("HTTP/1.1 5x0 What"), 0);
  EXPECT_EQ(status_code("garbage"), 0);
}
