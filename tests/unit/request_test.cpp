/*
 * Tests of the request layer: the header and status responses, splitting a request target, serving
 * whole requests, the line reader, the close path, and what request handling logs. The helpers
 * header, error_response and post build exact expected responses and complete POST requests, so
 * each case compares whole byte strings with what serve_request returns. Several tests share
 * daemon state through make_csrf_token, register_action, init_debugging and the variable store,
 * and the ones that select debug output set it back to "" at the end. The socket tests write on
 * one end of a socket_pair or pipe and read on the other.
 */
#include "daemon/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/query.h"
#include "daemon/script.h"
#include "log_capture.h"
#include "socket_pair.h"
#include "state/var.h"
#include "util/log.h"

namespace {

// The exact bytes of a response from the header block on.
std::string header(const std::string &status, int length) {
  // The fixed headers come in this order after the status line; the comparisons are byte-exact, so
  // a reordered header fails every response test.
  std::string h = status + "\r\nServer: orvan\r\nConnection: close\r\nCache-Control: no-cache\r\n";
  // Only the exact 200 status line gets the HTML content type; any other status, e.g. "HTTP/1.1
  // 404 Not found", gets text/plain.
  h += status == "HTTP/1.1 200 OK" ? "Content-Type: text/html; charset=utf-8\r\n"
                                   : "Content-Type: text/plain\r\n";
  // A negative length leaves out the Content-Length line entirely, while 0 still writes
  // "Content-Length: 0".
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  // Every response ends its header block with X-Frame-Options and then the empty line.
  return h + "X-Frame-Options: SAMEORIGIN\r\n\r\n";
}

// An error response: the status text is the body.
std::string error_response(const std::string &code_and_text) {
  // The status text is both the body and the length source: "404 Not found" is 13 bytes, so
  // Content-Length is 13.
  return header("HTTP/1.1 " + code_and_text, static_cast<int>(code_and_text.size())) +
         code_and_text;
}

// The answer to a post whose command writes nothing: status 200 with a zero length and no body.
const std::string ok_empty = header("HTTP/1.1 200 OK", 0);
const std::string r400 = error_response("400 Bad Request");
const std::string r404 = error_response("404 Not found");
const std::string r413 = error_response("413 Request Entity Too Large");
const std::string r500 = error_response("500 Internal Server Error");
const std::string r501 = error_response("501 Not Implemented");

// Content-Length is computed from the body, so the server reads exactly the body given and nothing
// of a following request.
std::string post(const std::string &path, const std::string &type, const std::string &body) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string form = "application/x-www-form-urlencoded";

TEST(SendHeader, ExactBytesInOrder) {
  struct header_case {
    const char *status;
    int length;
  };
  // Covers a missing length (-1), zero, and a length larger than any body sent.
  const header_case cases[] = {
      {http_200, -1}, {http_200, 0}, {http_404, 13}, {http_500, -1}, {http_413, 12345}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    socket_pair sp;
    send_header(sp.server, c.status, c.length);
    // Shutting the write side gives the client end-of-stream, so read_all returns once the header
    // is read.
    shutdown(sp.server, SHUT_WR);
    // The status constant's last two characters, its line end, are dropped because header()
    // appends its own "\r\n".
    std::string status = c.status;
    EXPECT_EQ(socket_pair::read_all(sp.client), header(status.substr(0, status.size() - 2),
                                                       c.length));
  }
}

TEST(SendStatus, EveryErrorStatusWithItsTextAsBody) {
  const std::pair<const char *, std::string> cases[] = {
      {http_400, r400}, {http_404, r404}, {http_413, r413}, {http_500, r500}, {http_501, r501}};
  for (const auto &[status, expected] : cases) {
    log_capture cap;
    socket_pair sp;
    send_status(sp.server, status);
    shutdown(sp.server, SHUT_WR);
    EXPECT_EQ(socket_pair::read_all(sp.client), expected);
    // send_status also logs one INFO line, the status without its line end, after "orvand: ".
    EXPECT_EQ(cap.all(), (std::vector<logged_line>{
                             {LOG_INFO, "orvand: " + std::string(status, strlen(status) - 2)}}));
  }
  // the 404 body is the 13 bytes of its text
  EXPECT_NE(r404.find("Content-Length: 13\r\n"), std::string::npos);
  EXPECT_EQ(r404.substr(r404.size() - 13), "404 Not found");
}

TEST(GetFilename, SplitsPathAndQuery) {
  struct target_case {
    const char *text;
    const char *path;
    const char *query;
  };
  // Leading blanks and slashes are skipped; the path is URL-decoded ("+" to space, "%41" to "A")
  // but the query is left encoded; the target stops at the first blank and the path at the first
  // '?', so "?2" stays in the query. An encoded slash survives as the path's first character.
  const target_case cases[] = {
      {"/update.htm?cmd=x HTTP/1.1", "update.htm", "cmd=x"},
      {"   ///update HTTP/1.1", "update", ""},
      {"/a+b%41?c+d%26e HTTP/1.1", "a bA", "c+d%26e"},
      {"/%2Fupdate.htm HTTP/1.1", "/update.htm", ""},
      {"/update%2Ehtm", "update.htm", ""},
      {"/p?q=1?2 HTTP/1.1", "p", "q=1?2"},
      {"/?x=1", "", "x=1"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    std::string s = c.text;
    request_target t = get_filename(s.data());
    EXPECT_STREQ(t.path, c.path) << c.text;
    EXPECT_STREQ(t.query, c.query) << c.text;
  }
}

TEST(HandleRequest, Responses) {
  // "GET /" plus 8186 characters is 8191; the one-longer line is the first refused with 413 and
  // result -1.
  std::string line_8191 = "GET /" + std::string(8186, 'a');
  std::string line_8192 = line_8191 + "a";
  ASSERT_EQ(line_8191.size(), 8191u);
  struct request_case {
    const char *what;
    std::string request;
    std::string response;
    int result;
  };
  // Header names match in any case, the first Content-Type counts but the last Content-Length
  // does, a malformed header line gives 400, size limits give 413, and a lost peer or a bare CR
  // gives no response at all and -1.
  const request_case cases[] = {
      {"unknown path", "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n", r404, 0},
      {"encoded slash is not skipped", "GET /%2Fupdate.htm HTTP/1.1\r\n\r\n", r404, 0},
      {"GET of update", "GET /update?a=1 HTTP/1.1\r\n\r\n", r501, 0},
      {"empty POST to update", post("/update", form, ""), r501, 0},
      {"POST of fields", post("/update", form, "a=1&b=2"), ok_empty, 0},
      {"charset parameter", post("/update", form + "; charset=UTF-8", "a=1"), ok_empty, 0},
      {"text/plain", post("/update", "text/plain", "a=1"), r501, 0},
      {"no content type",
       "POST /update HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", r501, 0},
      {"first content type counts",
       "POST /update HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Type: " + form +
           "\r\nContent-Length: 3\r\n\r\na=1",
       r501, 0},
      {"last content length counts",
       "POST /update HTTP/1.1\r\nContent-Length: 100\r\nContent-Type: " + form +
           "\r\nContent-Length: 3\r\n\r\na=1",
       ok_empty, 0},
      {"lower-case header names",
       "POST /update HTTP/1.1\r\ncontent-type: " + form + "\r\ncontent-length: 3\r\n\r\na=1",
       ok_empty, 0},
      {"mixed-case header names",
       "POST /update HTTP/1.1\r\nCONTENT-TYPE: " + form + "\r\ncOnTeNt-LeNgTh: 3\r\n\r\na=1",
       ok_empty, 0},
      {"wrong token", post("/update", form, "a=1&csrf_token=nope"), r500, 0},
      {"other method", "PUT /update HTTP/1.1\r\n\r\n", r501, 0},
      {"empty request line", "\r\n\r\n", r501, 0},
      {"8191-character request line", line_8191 + "\r\n\r\n", r404, 0},
      {"8192-character request line", line_8192 + "\r\n\r\n", r413, -1},
      {"8191-character header", "GET /x HTTP/1.1\r\nX: " + std::string(8188, 'h') + "\r\n\r\n",
       r404, 0},
      {"8192-character header", "GET /x HTTP/1.1\r\nX: " + std::string(8189, 'h') + "\r\n\r\n",
       r413, -1},
      {"lone LF is ordinary", "GET /x\nHTTP/1.1\r\nA\nB: c\r\n\r\n", r404, 0},
      {"CR without LF", "GET /x HTTP/1.1\rX\r\n\r\n", "", -1},
      {"Content-Length: alone", "POST /update HTTP/1.1\r\nContent-Length:\r\n\r\n", r400, 0},
      {"Content-Length: and spaces", "GET /x HTTP/1.1\r\nContent-Length:   \r\n\r\n", r400, 0},
      {"Content-Type: alone", "GET /x HTTP/1.1\r\nContent-Type:\r\n\r\n", r400, 0},
      {"a line of spaces", "GET /x HTTP/1.1\r\n   \r\n\r\n", r400, 0},
      {"negative length refused, POST",
       "POST /update HTTP/1.1\r\nContent-Type: " + form + "\r\nContent-Length: -1\r\n\r\na=1",
       r400, 0},
      {"negative length refused, GET", "GET /update.htm HTTP/1.1\r\nContent-Length: -9\r\n\r\n",
       r400, 0},
      {"length past 64 bits",
       "POST /update HTTP/1.1\r\nContent-Type: " + form +
           "\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       r413, 0},
      {"peer gone in the headers", "GET /x HTTP/1.1\r\nHost: y\r\n", "", -1},
      {"peer gone in the body",
       "POST /update HTTP/1.1\r\nContent-Type: " + form + "\r\nContent-Length: 10\r\n\r\na=1",
       "", -1},
      {"peer gone before a line", "", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap;
    // Starting at 99 shows that serve_request actually wrote the result in every case.
    int result = 99;
    EXPECT_EQ(serve_request(c.request, &result), c.response);
    EXPECT_EQ(result, c.result);
  }
}

// Commands that write into a post's response: the status line goes first, and nothing of
// the request's own follows what they wrote (not a second status line, not a 500).
int writes_then(const char *, const char *value) {
  // A handler's log output is written into the response of the post that ran it.
  write_log("a line");
  return strcmp(value, "fail") == 0 ? -1 : 0;
}

TEST(HandleRequest, OutputOfAPostFollowsItsStatusLine) {
  ASSERT_EQ(make_csrf_token(), 0);
  register_action("writesThen", writes_then);
  std::string token = std::string("&csrf_token=") + csrf_token();
  // No Content-Length: with output following, the response is the header without a length, then a
  // script line per logged line.
  const std::string with_output = header("HTTP/1.1 200 OK", -1) +
                                  "<script>addLog(\"a line\");</script>";
  for (const char *value : {"ok", "fail"}) {
    SCOPED_TRACE(value);
    log_capture cap;
    // A handler failing with -1 after writing output yields the same bytes as success: no 500 is
    // appended.
    EXPECT_EQ(serve_request(post("/update", form, std::string("writesThen=") + value + token)),
              with_output);
  }
  // a post whose command writes nothing is answered as before
  EXPECT_EQ(serve_request(post("/update", form, "a=1" + token)), ok_empty);
}

TEST(HandleRequest, BodyLimit) {
  // a secret is the one value that may be longer than a request line
  ASSERT_EQ(make_csrf_token(), 0);
  std::string token = std::string("&csrf_token=") + csrf_token();
  // 8 bytes of "luksKey=" plus (131063 minus the token length) plus the token give 131071 bytes,
  // one under the limit.
  std::string value(131063 - token.size(), 'x');
  std::string body = "luksKey=" + value + token;
  ASSERT_EQ(body.size(), 131071u);
  EXPECT_EQ(serve_request(post("/update", form, body)), ok_empty);
  ASSERT_NE(get_var("luksKey"), nullptr);
  EXPECT_EQ(get_var("luksKey"), value);

  // 131072 bytes are refused without being read: nothing of them is stored
  EXPECT_EQ(serve_request(post("/update", form, "big=" + std::string(131068, 'y'))), r413);
  EXPECT_EQ(get_var("big"), nullptr);
}

TEST(HandleRequest, LogLines) {
  // Requires exactly one LOG_ERR line of the form "error: func, N: ... (N): msg".
  auto errors_end_with = [](const log_capture &cap, const std::string &func,
                            const std::string &msg) {
    std::vector<std::string> e = cap.at(LOG_ERR);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(std::regex_match(e[0], std::regex("error: " + func + ", \\d+: .* \\(\\d+\\): " + msg)))
        << e[0];
  };
  {
    log_capture cap;
    // "GET /" plus 8187 characters is 8192, one past the line limit.
    serve_request("GET /" + std::string(8187, 'a') + "\r\n\r\n");
    errors_end_with(cap, "read_line", "input line too long");
    EXPECT_EQ(cap.at(LOG_INFO),
              (std::vector<std::string>{"orvand: HTTP/1.1 413 Request Entity Too Large"}));
  }
  {
    log_capture cap;
    // A CR followed by anything but LF is an error with no response, so no status INFO line is
    // logged.
    serve_request("GET /x HTTP/1.1\rX");
    errors_end_with(cap, "read_line", "CR without LF");
    EXPECT_TRUE(cap.at(LOG_INFO).empty());
  }
  {
    log_capture cap;
    serve_request("GET /x HTTP/1.1\r\nHost: y\r\n");
    EXPECT_EQ(cap.all(), (std::vector<logged_line>{{LOG_INFO, "client closed the connection"}}));
  }
  {
    log_capture cap;
    serve_request("GET /missing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(cap.all(), (std::vector<logged_line>{{LOG_INFO, "orvand: HTTP/1.1 404 Not found"}}));
  }
}

TEST(HandleRequest, DebugLines) {
  log_capture cap;
  // The first request is traced by three functions, the second by handle_request only; together
  // they give nine debug lines, four and five.
  init_debugging("handle_request,get_filename,send_file");
  cap.clear();
  serve_request("GET /nope?q=%41 HTTP/1.1\r\nHost: h\r\n\r\n");
  init_debugging("handle_request");
  serve_request(post("/update", form, "k=v"));
  init_debugging("");
  std::vector<std::string> d = cap.at(LOG_DEBUG);
  ASSERT_EQ(d.size(), 9u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(d[0], m, std::regex(R"(debug: handle_request: request (\d+): (.*))")));
  int n = std::stoi(m[1]);
  EXPECT_EQ(m[2], "GET /nope?q=%41 HTTP/1.1");
  EXPECT_EQ(d[1], "debug: handle_request: extra: Host: h");
  EXPECT_EQ(d[2], "debug: get_filename: fname: nope querystring: q=%41");
  EXPECT_EQ(d[3], "debug: send_file: notfound: nope");
  // The request counter goes up by exactly one from one request to the next.
  EXPECT_EQ(d[4], "debug: handle_request: request " + std::to_string(n + 1) +
                      ": POST /update HTTP/1.1");
  EXPECT_EQ(d[5], "debug: handle_request: extra: Host: localhost");
  EXPECT_EQ(d[6], "debug: handle_request: extra: Content-Type: " + form);
  EXPECT_EQ(d[7], "debug: handle_request: extra: Content-Length: 3");
  EXPECT_EQ(d[8], "debug: handle_request: postdata 3: k=v");
}

// The pages come from page_dir, which only the system tests provide; without it both
// answer 500, which also shows that update%2Ehtm is decoded to a served name.
TEST(SendFile, MissingPageIs500) {
  struct stat st;
  // Where page_dir exists the pages would be served, so the 500 answers cannot be checked.
  if (stat(page_dir, &st) == 0) GTEST_SKIP() << page_dir << " exists on this machine";
  for (const char *target : {"/update.htm", "/logging.htm", "/update%2Ehtm", "//logging.htm"}) {
    std::string query = "?csrf_token=wrong";
    EXPECT_EQ(serve_request(std::string("GET ") + target + query + " HTTP/1.1\r\n\r\n"), r500)
        << target;
  }
}

TEST(CloseConnection, DrainsUntilThePeerCloses) {
  socket_pair sp;
  ASSERT_EQ(write(sp.client, "unread bytes", 12), 12);
  shutdown(sp.client, SHUT_WR);
  // std::exchange hands the descriptor to unique_fd and leaves -1 in sp.server, so the descriptor
  // has a single owner.
  EXPECT_EQ(close_connection(unique_fd(std::exchange(sp.server, -1))), 0);  // handed over
  char c;
  // A read of 0 is end-of-stream: the daemon's side is closed after draining.
  EXPECT_EQ(read(sp.client, &c, 1), 0);  // the daemon's side is shut and closed
}

// A client that sends too little, or nothing, is given up at the deadline, without an answer.
TEST(ReadLine, GivesUpAtTheDeadline) {
  log_capture cap;
  // No bytes, a line without its end, and a CR waiting for its LF: each must fail at the 200 ms
  // deadline rather than wait on.
  for (const char *sent : {"", "GET /x HTTP/1.1", "GET /x\r"}) {
    SCOPED_TRACE(sent);
    socket_pair sp;
    ASSERT_EQ(write(sp.client, sent, strlen(sent)), static_cast<ssize_t>(strlen(sent)));
    char buf[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_line(sp.server, buf, sizeof buf, deadline_after(200)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no hang
  }
  // One INFO line per case, three in all.
  EXPECT_EQ(cap.at(LOG_INFO), std::vector<std::string>(3, "client too slow: request not read in time"));
}

// Lines arrive however the client's writes fall: a CR and its LF apart, a line longer than
// one peek; each read takes exactly its line and leaves what follows (a body) unread. A
// pipe, which cannot be peeked at, is read the same.
TEST(ReadLine, TakesExactlyOneLineHoweverItArrives) {
  const std::string long_line(6000, 'h');
  // The first write ends on a CR whose LF comes in the next one, and the 6000-character line is
  // longer than one peek; the 20 ms pauses make the writes arrive apart.
  const std::vector<std::string> writes = {"GET /x HTTP/1.1\r", "\nHost: y\r\n" + long_line,
                                           "\r\n\r\nbody=1"};
  for (bool use_pipe : {false, true}) {
    SCOPED_TRACE(use_pipe ? "pipe" : "socket");
    socket_pair sp;
    // The socket pair by default; with use_pipe its ends are replaced by a pipe's, and the socket
    // pair stays open unused.
    int fds[2] = {sp.server, sp.client};
    if (use_pipe) {
      ASSERT_EQ(pipe(fds), 0);
    }
    std::thread client([&] {
      for (const std::string &w : writes) {
        ASSERT_EQ(write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<char> buf(line_capacity);
    std::vector<std::string> lines;
    // Four reads: the request line, the Host line, the long line, and the empty line that ends the
    // headers.
    for (int i = 0; i < 4; i++) {
      int n = read_line(fds[0], buf.data(), buf.size(), deadline_after(5000));
      ASSERT_GE(n, 0);
      lines.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    client.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /x HTTP/1.1", "Host: y", long_line, ""}));
    char rest[16] = {};
    // Exactly the 6 bytes of "body=1" remain, proving no read_line took more than its own line.
    EXPECT_EQ(read(fds[0], rest, sizeof rest), 6);
    EXPECT_STREQ(rest, "body=1");
    if (use_pipe) {
      close(fds[0]);
      close(fds[1]);
    }
  }
}

TEST(HandleRequest, HeaderLinesAreLimited) {
  std::string head = "GET /x HTTP/1.1\r\n";
  // Exactly max_header_lines header lines are accepted; one more gives 413 and one error line.
  for (int i = 0; i < max_header_lines; i++) head += "X: y\r\n";
  EXPECT_EQ(serve_request(head + "\r\n"), r404);
  log_capture cap;
  EXPECT_EQ(serve_request(head + "X: z\r\n\r\n"), r413);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find("): too many header lines"), std::string::npos);
}

// No line a request logs, at any debug selection, shows a secret field's value, however it
// was encoded and wherever in the request it was.
TEST(HandleRequest, LogLinesMaskSecrets) {
  ASSERT_EQ(make_csrf_token(), 0);
  std::string token = std::string("&csrf_token=") + csrf_token();
  // The secret sits in a query, in a value with blanks, in Referer and Cookie headers, behind an
  // encoded name or value, and inside a name through an encoded '='.
  const std::string requests[] = {
      "GET /update.htm?luksKey=c2VjcmV0&a=1 HTTP/1.1\r\n\r\n",
      // a blank inside the value: the daemon reads up to it, the log line must hide the rest
      "GET /update.htm?a=1&luksKey=c2Vj cmV0 c2VjcmV0 HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nReferer: http://tower/Settings?DOMAIN_PASSWD=c2VjcmV0\r\n"
      "Cookie: a=1; userPassword%3Dc2VjcmV0\r\n\r\n",
      post("/update", form,
           "x=1&luks%4Bey=c2VjcmV0&DOMAIN_PASSWD=%73ecret&userPassword = secret"),
      // an encoded "=" makes the pair one invalid name, logged whatever the debug selection
      post("/update", form, "luksKey%3Dc2VjcmV0=1&userPasswordConf%3Dsecret" + token),
  };
  log_capture cap;
  init_debugging("all");
  for (const auto &r : requests) serve_request(r);
  init_debugging("");
  bool seen = false;
  // Each logged line is searched for every form of the secret, including "cmV0", the tail after a
  // blank.
  for (const auto &[priority, line] : cap.all()) {
    for (const char *form : {"c2VjcmV0", "secret", "%73ecret", "cmV0"})
      EXPECT_EQ(line.find(form), std::string::npos) << line;
    // At least one postdata line must appear, so the masking check did cover the logged body.
    seen |= line.find("postdata") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  std::vector<std::string> info = cap.at(LOG_INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "exec_queries: invalid field name: luksKey=***"),
            info.end());
}

// Whatever bytes a client sends, a line the daemon logs never carries a control byte, at any
// debug selection: each is written as \xNN.
TEST(HandleRequest, LogLinesCarryNoControlBytes) {
  ASSERT_EQ(make_csrf_token(), 0);
  log_capture cap;
  init_debugging("all");
  serve_request("GET /a\x1b[2Jb?q=\x1b%1B HTTP/1.1\r\nX-Odd: \x1b[31m\x07\r\n\r\n");
  serve_request(post("/update", form,
                     std::string("n%1B%0D%0Ax=1&y=\x1b]0;t\x07&e%1B%3Dv%0A=1&csrf_token=") +
                         csrf_token()));
  init_debugging("");
  for (auto [priority, line] : cap.all()) {
    // Dropping a trailing newline first means only bytes taken from the request can fail the
    // check.
    if (line.ends_with('\n')) line.pop_back();  // a few debug formats end so themselves
    for (char c : line)
      EXPECT_FALSE(iscntrl(static_cast<unsigned char>(c))) << line;
  }
  std::vector<std::string> info = cap.at(LOG_INFO);
  // Control bytes are written as lower-case \xNN, and CR and LF in a name are escaped the same
  // way.
  for (const char *expected : {"exec_queries: n\\x1b\\x0d\\x0ax: name would break its line",
                               "exec_queries: invalid field name: e\\x1b=v\\x0a"})
    EXPECT_NE(std::find(info.begin(), info.end(), expected), info.end()) << expected;
}

TEST(RedactedFields, OnlySecretValuesChange) {
  // Names are decoded before being compared with the secret names, secret values become "***", and
  // a decoded '=' in a name splits it into name and value. A near name such as "luksKeys" is left
  // unchanged, still encoded.
  const std::pair<const char *, const char *> cases[] = {
      {"a=1&b=x%20y", "a=1&b=x%20y"},
      {"luksKey=abc&b=2", "luksKey=***&b=2"},
      {"b=2&luksKey=abc", "b=2&luksKey=***"},
      {"luks%4Bey=abc", "luksKey=***"},
      {" userPassword = p w &x", "userPassword=***&x"},
      {"DOMAIN_PASSWD=\"a&b\"x&c=1", "DOMAIN_PASSWD=***&c=1"},
      {"luksKey", "luksKey"},
      // an encoded "=" puts the value into the name
      {"luksKey%3Dabc=1&b=2", "luksKey=***&b=2"},
      {"DOMAIN_PASSWD%3Dabc", "DOMAIN_PASSWD=***"},
      {"luksKeys%3Dabc", "luksKeys%3Dabc"},
      {"", ""},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(redacted_fields(in), out) << in;
}

TEST(CloseConnection, APeerThatNeverClosesIsClosedOn) {
  socket_pair sp;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(close_connection(unique_fd(std::exchange(sp.server, -1))), 0);  // handed over
  auto took = std::chrono::steady_clock::now() - start;
  // A peer that never closes holds close_connection for about close_drain_ms at most; the extra
  // 3000 ms only allows for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(close_drain_ms + 3000));  // no hang
  char c;
  EXPECT_EQ(read(sp.client, &c, 1), 0);
}

}  // namespace
