#include "util/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "util/stream.h"

namespace {

// The sequence number a "shcmd (N): ..." line carries.
int sequence_of(const std::string &line) { return std::stoi(line.substr(line.find('(') + 1)); }

TEST(Shcmd, FailingCommandLogsLineAndStatusUnderOneNumber) {
  log_capture cap;
  EXPECT_EQ(shcmd("false"), 1);
  auto lines = cap.at(LOG_INFO);
  ASSERT_EQ(lines.size(), 2u);
  int n = sequence_of(lines[0]);
  EXPECT_EQ(lines[0], "shcmd (" + std::to_string(n) + "): false");
  EXPECT_EQ(lines[1], "shcmd (" + std::to_string(n) + "): exit status: 1");
  cap.clear();
  EXPECT_EQ(shcmd("exit %d", 0), 0);
  ASSERT_EQ(cap.at(LOG_INFO).size(), 1u);
  EXPECT_EQ(sequence_of(cap.at(LOG_INFO)[0]), n + 1);
}

TEST(Shcmd, StatusesAndBashSyntax) {
  struct status_case {
    const char *line;
    int status;
  };
  const status_case cases[] = {
      {"exit 3 | cat", 3},                      // pipefail: the failing element's status
      {"true | (exit 4) | cat", 4},
      {"[[ -n x ]] && echo ok", 0},             // bash syntax
      {"kill -TERM $$", 128 + 15},              // a shell ended by a signal
      // SIGPIPE ends a writer again in children (ignored, yes would exit 1 on EPIPE)
      {"yes | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}", 128 + 13},
  };
  log_capture cap;
  for (const auto &c : cases) EXPECT_EQ(shcmd("%s", c.line), c.status) << c.line;
}

TEST(Shcmd, BackgroundLineReturnsAtOnce) {
  log_capture cap;
  temp_dir dir;
  std::string marker = dir.file("done");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shcmd("(sleep 2; touch %s) &", marker.c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  ASSERT_EQ(cap.at(LOG_INFO).size(), 1u);  // no exit-status line
}

TEST(ShcmdTest, QuietStatusAndSharedNumbers) {
  log_capture cap;
  init_debugging("shcmd_test");
  cap.clear();
  EXPECT_EQ(shcmd_test("exit 7"), 7);
  EXPECT_EQ(shcmd_test("grep -q x <<< y"), 1);
  ASSERT_EQ(cap.all().size(), 2u);
  EXPECT_EQ(cap.all()[0].priority, LOG_DEBUG);
  int n = std::stoi(cap.all()[0].text.substr(cap.all()[0].text.find('(') + 1));
  EXPECT_EQ(cap.all()[0].text, "debug: shcmd_test: (" + std::to_string(n) + "): exit 7");
  cap.clear();
  shcmd("true");
  EXPECT_EQ(sequence_of(cap.at(LOG_INFO)[0]), n + 2);
}

// A command killed by a signal is a failure wherever its status is read, as a shell
// reports it: 128 + the signal, never 0.
TEST(Runners, StatusOfACommandKilledByASignal) {
  struct status_case {
    const char *line;
    int status;
  };
  const status_case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + 9},                // the shell itself
      {"kill -TERM $$", 128 + 15},
      {"sh -c 'kill -KILL $$'", 128 + 9},        // a command the shell ran
      {"sh -c 'kill -TERM $$'", 128 + 15},
      {"sh -c 'kill -TERM $$'; exit 0", 0},      // the shell's own status counts
  };
  log_capture cap;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(shcmd("%s", c.line), c.status);
    EXPECT_EQ(shcmd_test("%s", c.line), c.status);
    EXPECT_EQ(shcmd_test_input("x\n", 2, "%s", c.line), c.status);
  }
}

TEST(ShcmdTestInput, BytesReachStandardInputAndNoCommandLineOrLogLine) {
  temp_dir dir;
  std::string out = dir.file("stdin"), seen = dir.file("seen");
  log_capture cap;
  init_debugging("all");
  cap.clear();
  const std::string inputs[] = {
      std::string("it's a $HOME `secret`\n"),
      std::string("bin\0ary\n", 8),
      std::string(300 * 1024, 's'),  // more than a pipe holds by default
      std::string(),
  };
  for (const auto &in : inputs) {
    SCOPED_TRACE(in.size());
    cap.clear();
    // The shell's own command line and environment, as /proc shows them to anyone.
    EXPECT_EQ(shcmd_test_input(in.data(), in.size(),
                               "cat /proc/$$/cmdline /proc/$$/environ > '%s'; cat > '%s'",
                               seen.c_str(), out.c_str()),
              0);
    EXPECT_EQ(temp_dir::read(out), in);
    if (!in.empty()) {
      std::string head = in.substr(0, 12);
      EXPECT_EQ(temp_dir::read(seen).find(head), std::string::npos);
    }
    ASSERT_EQ(cap.all().size(), 1u);
    EXPECT_EQ(cap.all()[0].text.substr(cap.all()[0].text.find(')')),
              "): cat /proc/$$/cmdline /proc/$$/environ > '" + seen + "'; cat > '" + out + "'");
  }
  // a command that never reads its input neither hangs nor fails for it
  std::string big(200 * 1024, 'x');
  EXPECT_EQ(shcmd_test_input(big.data(), big.size(), "exit 4"), 4);
}

TEST(SpawnPiped, PipesBothWaysAndReportsExecFailure) {
  unique_fd to, from;
  char *argv[] = {const_cast<char *>("/usr/bin/tr"), const_cast<char *>("a-z"),
                  const_cast<char *>("A-Z"), nullptr};
  pid_t pid = spawn_piped(argv, &to, &from);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(to.get(), "hello\n", 6), 6);
  to.reset();
  char buf[16] = {};
  ASSERT_EQ(read(from.get(), buf, sizeof buf - 1), 6);
  from.reset();
  EXPECT_STREQ(buf, "HELLO\n");
  EXPECT_EQ(exit_status(wait_child(pid)), 0);

  char *missing[] = {const_cast<char *>("/nonexistent/program"), nullptr};
  pid = spawn_piped(missing, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exit_status(wait_child(pid)), 1);
}

}  // namespace

namespace {

std::string joined(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) out += "[" + w + "]";
  return out;
}

}  // namespace

TEST(SplitCommand, OnlyLinesThatNeedNoShellRunWithout) {
  struct {
    const char *line;
    const char *argv;  // nullptr: the shell's
    stderr_to err;
  } cases[] = {
      {"/sbin/btrfs filesystem show '/mnt/cache' 2>&1", "[/sbin/btrfs][filesystem][show][/mnt/cache]",
       stderr_to::stdout_fd},
      {"/usr/local/sbin/healthprobe 'disk1' '-s on -A' 2>/dev/null",
       "[/usr/local/sbin/healthprobe][disk1][-s on -A]", stderr_to::null},
      {"/usr/local/sbin/platterctl /dev/sdb", "[/usr/local/sbin/platterctl][/dev/sdb]",
       stderr_to::inherit},
      // shell_quote's way with a quote inside, and quoted text inside a word
      {"/bin/echo 'it'\\''s' /dev/'sd b'", "[/bin/echo][it's][/dev/sd b]", stderr_to::inherit},
      {"/usr/sbin/zfs get -Hp -o value available,used 'tank' 2>&1",
       "[/usr/sbin/zfs][get][-Hp][-o][value][available,used][tank]", stderr_to::stdout_fd},
      {"/bin/echo devid 2 '2>&1'", "[/bin/echo][devid][2][2>&1]", stderr_to::inherit},
      // what only a shell does
      {"udevadm settle", nullptr, stderr_to::inherit},           // found through PATH
      {"/bin/echo $HOME", nullptr, stderr_to::inherit},          // a variable
      {"/bin/ls /dev/sd*", nullptr, stderr_to::inherit},         // a glob
      {"/bin/true | /bin/cat", nullptr, stderr_to::inherit},     // a pipe
      {"/bin/true; /bin/false", nullptr, stderr_to::inherit},    // two commands
      {"/bin/echo x > /tmp/f", nullptr, stderr_to::inherit},     // another redirection
      {"/bin/echo x 2>&1 y", nullptr, stderr_to::inherit},       // words after it
      {"/bin/echo 'open", nullptr, stderr_to::inherit},          // an open quote
      {"/bin/true &", nullptr, stderr_to::inherit},              // the background
      {"/bin/echo ~root", nullptr, stderr_to::inherit},          // a home directory
      {"", nullptr, stderr_to::inherit},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv;
    stderr_to err;
    bool direct = split_command(c.line, &argv, &err);
    EXPECT_EQ(direct, c.argv != nullptr) << c.line;
    if (!direct || !c.argv) continue;
    EXPECT_EQ(joined(argv), c.argv) << c.line;
    EXPECT_EQ(err, c.err) << c.line;
  }
}

TEST(SpawnCommand, ADirectCommandReadsAsItsShellDid) {
  // The same output and status by itself as through bash, errors where the line sends them,
  // and a program that is not there answered by bash as before (127).
  unique_stream s(stream_open("exec /bin/sh -c 'echo out; echo err >&2; exit 3' 2>&1"));
  ASSERT_TRUE(s);
  std::vector<std::string> lines;
  while (stream_getline(s.get()) >= 0) lines.emplace_back(s.get()->line);
  EXPECT_EQ(lines, (std::vector<std::string>{"out", "err"}));
  EXPECT_EQ(s.close(), 3);

  unique_stream quiet(stream_open("exec /bin/sh -c 'echo err >&2' 2>/dev/null"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(stream_getline(quiet.get()), -1);
  EXPECT_EQ(quiet.close(), 0);

  unique_stream missing(stream_open("exec /nonexistent/tool 2>&1"));
  ASSERT_TRUE(missing);
  while (stream_getline(missing.get()) >= 0) {
  }
  EXPECT_EQ(missing.close(), 127);
  EXPECT_EQ(shcmd_test("/nonexistent/tool"), 127);
}
