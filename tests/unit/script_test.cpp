/*
 * Tests the script writers, which send one `<script>` fragment to the socket in current_connection
 * and return the number of bytes written. The helper written points current_connection at a fresh
 * socket pair, runs a writer, clears the connection, and collects what the client end received.
 * Cases check three things: escaping keeps posted text inside its JavaScript string, origins drop
 * the port only when it is the scheme's usual one, and failures return -1. The last test checks
 * which debug lines each writer logs.
 */
#include "daemon/script.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/query.h"
#include "log_capture.h"
#include "socket_pair.h"

namespace {

// Runs a writer with a socket pair as the current connection; the bytes it wrote.
std::string written(const std::function<int()> &writer, int *result = nullptr) {
  // A new pair per call keeps bytes from one case out of the next.
  socket_pair sp;
  current_connection = sp.server;
  int r = writer();
  // Reset to -1 so a writer called outside this helper finds no connection.
  current_connection = -1;
  if (result) *result = r;
  // Without the shutdown, read_all would block, since the server end stays open until sp is
  // destroyed.
  shutdown(sp.server, SHUT_WR);
  return socket_pair::read_all(sp.client);
}

TEST(WriteLog, EscapesForAJavaScriptString) {
  const std::pair<const char *, const char *> cases[] = {
      {"plain text 100%", "plain text 100%"},
      {"a\bb\nc\rd", "a\\bb\\nc\\rd"},
      {"say \"hi\" it's", "say \\\"hi\\\" it\\'s"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"\t\x01\x7f\xc3\xa9 <b>&amp;", "\t\x01\x7f\xc3\xa9 <b>&amp;"},
      // the text cannot end the script element it is written into
      {"</script><script>x()</script>", "<\\/script><script>x()<\\/script>"},
      {"<!-- a", "<\\!-- a"},
      {"", ""},
  };
  for (const auto &[in, escaped] : cases) {
    // For the empty case, expected is `<script>addLog("");</script>`, 28 bytes, so the writer must
    // return 28.
    std::string expected = std::string("<script>addLog(\"") + escaped + "\");</script>";
    int r = 0;
    // copied into the capture: clang 14 cannot capture a structured binding
    EXPECT_EQ(written([in = in] { return write_log(in); }, &r), expected) << in;
    EXPECT_EQ(r, static_cast<int>(expected.size()));
  }
}

TEST(WriteLog, NoConnectionWritesNothing) {
  log_capture cap;
  // Enabling debug for write_log, then clearing, checks that a call without a connection logs
  // nothing at all.
  init_debugging("write_log");
  cap.clear();
  current_connection = -1;
  EXPECT_EQ(write_log("lost"), -1);
  EXPECT_TRUE(cap.all().empty());
  // An empty list turns debugging off again so later tests see no debug lines.
  init_debugging("");
}

TEST(ScriptWriters, ExactFragments) {
  struct writer_case {
    std::function<int()> writer;
    std::string text;
  };
  // Only http with 80 and https with 443 drop the port; a swapped or other port stays in the
  // origin.
  const writer_case cases[] = {
      {[] { return write_title("Array start"); },
       "<script>document.title=\"Array start\";</script>"},
      {[] { return replace_name_query("Media"); }, "<script>replaceName(\"Media\");</script>"},
      {[] { return replace_origin("http", "tower", "80"); },
       "<script>replaceOrigin(\"http://tower\");</script>"},
      {[] { return replace_origin("https", "tower.local", "443"); },
       "<script>replaceOrigin(\"https://tower.local\");</script>"},
      {[] { return replace_origin("http", "tower", "443"); },
       "<script>replaceOrigin(\"http://tower:443\");</script>"},
      {[] { return replace_origin("https", "tower", "80"); },
       "<script>replaceOrigin(\"https://tower:80\");</script>"},
      {[] { return replace_origin("http", "10.0.0.2", "8080"); },
       "<script>replaceOrigin(\"http://10.0.0.2:8080\");</script>"},
      {[] { return replace_origin("https", "tower", "4443"); },
       "<script>replaceOrigin(\"https://tower:4443\");</script>"},
  };
  for (const auto &c : cases) {
    int r = 0;
    EXPECT_EQ(written(c.writer, &r), c.text);
    EXPECT_EQ(r, static_cast<int>(c.text.size()));
  }
}

// A posted title, a share name and an origin built from settings stay inside their string,
// escaped as a log line is.
TEST(ScriptWriters, PostedTextCannotLeaveItsString) {
  const std::pair<const char *, const char *> cases[] = {
      {"Array \"start\"", "Array \\\"start\\\""},
      {"\";alert(1);//", "\\\";alert(1);//"},
      {"x</script><script>alert(1)</script>", "x<\\/script><script>alert(1)<\\/script>"},
      {"<!--", "<\\!--"},
      {"a\\\nb\r'c'", "a\\\\\\nb\\r\\'c\\'"},
  };
  for (const auto &[in, escaped] : cases) {
    // A named copy gives the lambda something to capture by reference instead of the structured
    // binding.
    std::string text = in;
    EXPECT_EQ(written([&text] { return write_title(text.c_str()); }),
              std::string("<script>document.title=\"") + escaped + "\";</script>")
        << in;
    EXPECT_EQ(written([&text] { return replace_name_query(text.c_str()); }),
              std::string("<script>replaceName(\"") + escaped + "\");</script>")
        << in;
    // The host is escaped like a log line, even inside the built origin.
    EXPECT_EQ(written([&text] { return replace_origin("http", text.c_str(), "80"); }),
              std::string("<script>replaceOrigin(\"http://") + escaped + "\");</script>")
        << in;
  }
}

TEST(ScriptWriters, NoTitleWritesNothing) {
  // Starting at -5 shows the writer really returned 0 rather than leaving r untouched.
  int r = -5;
  EXPECT_EQ(written([] { return write_title(nullptr); }, &r), "");
  EXPECT_EQ(r, 0);
}

// A peer that closed its end makes each writer return -1.
TEST(ScriptWriters, WriteToAGoneBrowserFails) {
  socket_pair sp;
  close(sp.client);
  sp.client = -1;
  current_connection = sp.server;
  // Ignoring SIGPIPE turns a write to the closed peer into an EPIPE failure instead of ending the
  // test process.
  signal(SIGPIPE, SIG_IGN);  // as the daemon runs
  EXPECT_EQ(write_log("x"), -1);
  EXPECT_EQ(replace_name_query("x"), -1);
  current_connection = -1;
}

TEST(ScriptWriters, DebugLines) {
  log_capture cap;
  init_debugging("write_title,replace_name_query,write_log,replace_origin");
  cap.clear();
  written([] { return write_title("T"); });
  written([] { return write_title(nullptr); });
  written([] { return replace_name_query("N"); });
  written([] { return write_log("a\"b"); });
  written([] { return replace_origin("http", "h", "1"); });
  init_debugging("");
  // write_title with no title and replace_origin log nothing here; write_log logs the whole
  // fragment with a newline, while the others log their name and text.
  EXPECT_EQ(cap.at(LOG_DEBUG),
            (std::vector<std::string>{"debug: write_title: write_title: T",
                                      "debug: replace_name_query: replace_name_query: N",
                                      "debug: write_log: <script>addLog(\"a\\\"b\");</script>\n"}));
}

}  // namespace
