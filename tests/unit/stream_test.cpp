#include "util/stream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> read_all(stream *s) {
  std::vector<std::string> lines;
  while (stream_getline(s) >= 0) lines.emplace_back(s->line);
  return lines;
}

TEST(Streams, CommandOutputLinesAreTrimmedAndStatusReturned) {
  stream *s = stream_open("exec printf '%s'", "a  \\t\\r\\n\\nb c\\n  d ");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"a", "", "b c", "  d"}));
  EXPECT_EQ(stream_close(s), 0);
}

TEST(Streams, CloseReturnsTheCommandsStatusWithOutputUnread) {
  stream *s = stream_open("exec bash -c 'seq 1 100000; exit 3'");
  ASSERT_NE(s, nullptr);
  ASSERT_GE(stream_getline(s), 0);
  EXPECT_STREQ(s->line, "1");
  EXPECT_EQ(stream_close(s), 3);
}

// A command killed by a signal does not read as success when its stream closes.
TEST(Streams, CloseReportsACommandKilledByASignalAsAShellWould) {
  struct status_case {
    const char *text;
    int status;
  };
  const status_case cases[] = {
      {"exec sh -c 'echo out; exit 0'", 0},
      {"exec sh -c 'echo out; exit 3'", 3},
      {"exec sh -c 'echo out; kill -KILL $$'", 128 + 9},
      {"exec sh -c 'echo out; kill -TERM $$'", 128 + 15},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    stream *s = stream_open("%s", c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), std::vector<std::string>{"out"});
    EXPECT_EQ(stream_close(s), c.status);
  }
}

TEST(Streams, FilesAndMissingFiles) {
  temp_dir dir;
  std::string path = dir.write("f", "key=\"v\"\r\nlast");
  stream *s = stream_open("%s", path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_all(s), (std::vector<std::string>{"key=\"v\"", "last"}));
  EXPECT_EQ(stream_close(s), 0);

  EXPECT_EQ(stream_open("/nonexistent/file"), nullptr);
  errno = 0;
  EXPECT_EQ(stream_getline(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(stream_close(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Streams, LoggingVariants) {
  log_capture cap;
  init_debugging("stream_open");
  cap.clear();
  stream *s = stream_open("exec echo %s", "quiet");
  stream_close(s);
  EXPECT_EQ(cap.all(),
            (std::vector<logged_line>{{LOG_DEBUG, "debug: stream_open: exec echo quiet"}}));

  cap.clear();
  s = stream_open_log("exec printf 'one\\n\\n\\ntwo\\n'");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> got;
  while (stream_getline_log(s) > 0) got.emplace_back(s->line);
  EXPECT_EQ(stream_close(s), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cap.at(LOG_INFO),
            (std::vector<std::string>{"printf 'one\\n\\n\\ntwo\\n'", "one", "two"}));
}

// A tool that hangs (a failing disk) is killed at the bound; one that answers gives its
// output and its own exit status, and a tool that leaves a child holding the pipe open is
// still judged by its own end.
TEST(Streams, CloseWithinABound) {
  struct {
    const char *command;
    int timeout_ms, status;
    bool killed;
    std::string output;
  } cases[] = {
      {"exec printf 'one\\ntwo\\n'", 5000, 0, false, "one\ntwo\n"},
      {"exec sh -c 'echo out; exit 3'", 5000, 3, false, "out\n"},
      {"exec sleep 30", 200, -1, true, ""},
      {"exec sh -c 'echo early; exec sleep 30'", 200, -1, true, "early\n"},
      {"exec sh -c '(sleep 30 &); echo left'", 5000, 0, false, "left\n"},
  };
  for (const auto &c : cases) {
    stream *s = stream_open("%s", c.command);
    ASSERT_NE(s, nullptr) << c.command;
    std::string output;
    bool killed = false;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(stream_close_within(s, c.timeout_ms, &output, &killed), c.status) << c.command;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(killed, c.killed) << c.command;
    EXPECT_EQ(output, c.output) << c.command;
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << c.command;
  }
  EXPECT_EQ(stream_close_within(nullptr, 10), -1);
}

// A tool a refresh reads: whole within its bounds, or killed and reaped with a line saying
// which bound it passed, and then nothing read at all.
TEST(Streams, BoundedReadsEndAHangingOrEndlessTool) {
  read_limits saved = tool_read_limits;
  tool_read_limits = {300, 64 << 10};
  struct {
    const char *command;
    std::vector<std::string> lines;
    int status;
    const char *error;  // the end of the error line, or nullptr
  } cases[] = {
      {"exec printf 'one\\ntwo\\n'", {"one", "two"}, 0, nullptr},
      {"exec sh -c 'echo out; exit 3'", {"out"}, 3, nullptr},
      {"exec true", {}, 0, nullptr},
      {"exec sh -c '(sleep 30 2>/dev/null &); echo left'", {"left"}, 0, nullptr},
      {"exec sleep 30", {}, -1, "sleep 30: no end within 300 ms: killed"},
      {"exec sh -c 'echo early; exec sleep 30'",
       {},
       -1,
       "sh -c 'echo early; exec sleep 30': no end within 300 ms: killed"},
      {"exec yes", {}, -1, "yes: more than 65536 bytes of output: killed"},
      // the output ends, the tool does not
      {"exec sh -c 'exec >&-; sleep 30'",
       {},
       -1,
       "sh -c 'exec >&-; sleep 30': no end within 300 ms: killed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    log_capture cap;
    stream *s = stream_open_bounded(false, "%s", c.command);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), c.lines);
    EXPECT_EQ(stream_close(s), c.status);
    if (c.error) {
      ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
      std::string line = cap.at(LOG_ERR)[0];
      EXPECT_EQ(line.substr(line.size() - strlen(c.error)), c.error) << line;
    } else {
      EXPECT_TRUE(cap.at(LOG_ERR).empty());
    }
    // every child reaped, none left to wait for
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  tool_read_limits = saved;
}

}  // namespace
