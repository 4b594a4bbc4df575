#include "daemon/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "state/var.h"

namespace {

using token_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

token_list split(std::string text, char sep) {
  token_list out;
  field f;
  for (char *p = text.data(); (p = next_token(p, sep, &f));) {
    out.emplace_back(f.name, f.value ? std::optional<std::string>(f.value) : std::nullopt);
    if (out.size() > 100) break;  // a splitter that stops advancing
  }
  return out;
}

TEST(NextToken, SplitsFields) {
  const std::nullopt_t none = std::nullopt;
  struct split_case {
    const char *text;
    char sep;
    token_list expected;
  };
  const split_case cases[] = {
      // field lists: decoded after splitting, so encoded separators are data
      {"a=1&b=2", '&', {{"a", "1"}, {"b", "2"}}},
      {"v=a%26b&a%3Db=c%3Dd", '&', {{"v", "a&b"}, {"a=b", "c=d"}}},
      {"x=", '&', {{"x", ""}}},
      {"x", '&', {{"x", none}}},
      {"=y", '&', {{"", "y"}}},
      {"&&a=1", '&', {{"", none}, {"", none}, {"a", "1"}}},
      {"", '&', {}},
      {" \t\r\n ", '&', {}},
      {"k=a%22b", '&', {{"k", "a\"b"}}},
      {"+a+=%2", '&', {{" a ", "%2"}}},
      // runs of blanks collapse, leading and trailing ones go
      {"  a  b  =  c \t d  &e=f", '&', {{"a b", "c d"}, {"e", "f"}}},
      {"a\tb=c\t\td", '&', {{"a b", "c d"}}},
      // CR and LF end a field; the white space after one is skipped
      {"a=1\r\nb=2", '&', {{"a", "1"}, {"b", "2"}}},
      {"a\nb=2", '&', {{"a", none}, {"b", "2"}}},
      // a quoted run is verbatim and ends the value; the character after it is skipped
      {"k=\"a  b&c\"&n=1", '&', {{"k", "a  b&c"}, {"n", "1"}}},
      {"k=\"v\"xy&n=1", '&', {{"k", "v"}, {"y", none}, {"n", "1"}}},
      {"k=x  \"q  r\" z&n=1", '&', {{"k", "x q  r"}, {"z", none}, {"n", "1"}}},
      {"k=\"v\"", '&', {{"k", "v"}}},
      {"k=\"unterminated", '&', {{"k", "unterminated"}}},
      {"k=\"", '&', {{"k", ""}}},
      {"k=\"a\r\nb=1", '&', {{"k", "a"}, {"b", "1"}}},
      // the settings reader: '#' ends a field, nothing is decoded
      {"KEY=value  # comment", '#', {{"KEY", "value"}, {"comment", none}}},
      {"KEY=\"a # b\"  # c", '#', {{"KEY", "a # b"}, {"", none}, {"c", none}}},
      {"A  B = x   y#z", '#', {{"A B", "x y"}, {"z", none}}},
      {"NAME=a%20b+c&d", '#', {{"NAME", "a%20b+c&d"}}},
      {"shareName=\"My Files\"\r\n", '#', {{"shareName", "My Files"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" sep " + c.sep);
    EXPECT_EQ(split(c.text, c.sep), c.expected);
  }
}

TEST(UrlDecode, InPlace) {
  const std::pair<const char *, const char *> cases[] = {
      {"%2F", "/"},   {"%2f", "/"},     {"%zz", "%zz"},     {"a+b", "a b"},
      {"%4", "%4"},   {"%", "%"},       {"100%", "100%"},   {"%41%42", "AB"},
      {"%%41", "%A"}, {"%4g", "%4g"},   {"%C3%A9", "\xC3\xA9"}, {"", ""},
      {"%2B+", "+ "}, {"a%00b", "a"},
  };
  for (const auto &[in, out] : cases) {
    std::string s = in;
    url_decode(s.data());
    EXPECT_STREQ(s.c_str(), out) << in;
  }
}

TEST(CsrfToken, UpperCaseHexWithoutLeadingZeros) {
  ASSERT_EQ(make_csrf_token(), 0);
  std::string t = csrf_token();
  EXPECT_TRUE(std::regex_match(t, std::regex("0|[1-9A-F][0-9A-F]{0,15}"))) << t;
}

// Every near miss fails: a prefix, one more character, the first or the last one changed,
// nothing.
TEST(CsrfToken, OnlyTheWholeTokenMatches) {
  ASSERT_EQ(make_csrf_token(), 0);
  std::string t = csrf_token();
  std::string last_changed = t;
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  // built in place, not as "x" + ...: GCC 12 at -O3 warns falsely of an overlap (bug 105651)
  std::string first_changed = t;
  first_changed.front() = 'x';
  EXPECT_TRUE(csrf_token_is(t.c_str()));
  for (const std::string &miss :
       {t.substr(0, t.size() - 1), t + "0", last_changed, std::string(), first_changed})
    EXPECT_FALSE(csrf_token_is(miss.c_str())) << miss;
}

// --- exec_queries ---------------------------------------------------------------------

struct call {
  std::string name, value;
  bool lock_held;
  bool operator==(const call &) const = default;
};
std::vector<call> calls;
int handler_result = 7;

int record_action(const char *name, const char *value) {
  int rc = pthread_mutex_trylock(&state_lock);
  if (rc == 0) pthread_mutex_unlock(&state_lock);
  calls.push_back({name, value, rc == EBUSY});
  return handler_result;
}


class ExecQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    init_debugging("");
    ASSERT_EQ(make_csrf_token(), 0);
    register_action("testAction", record_action);
    register_action("testOther", record_action);
    clear_records(&var);
    calls.clear();
  }
  void TearDown() override { init_debugging(""); }
  // "@T" in a list stands for the daemon's token.
  static std::string with_token(std::string s) {
    for (size_t at; (at = s.find("@T")) != std::string::npos;) s.replace(at, 2, csrf_token());
    return s;
  }
};

TEST_F(ExecQueries, FieldsActionsAndTheCsrfGuard) {
  using vars = std::vector<std::pair<const char *, const char *>>;  // nullptr: not stored
  struct query_case {
    const char *list;
    int result;
    std::vector<call> calls;
    vars stored;
    std::vector<std::string> info;
  };
  const query_case cases[] = {
      // only the first action runs; a later one is neither run nor stored
      {"testAction=Start&csrf_token=@T&testOther=Stop", 7, {{"testAction", "Start", true}},
       {{"testAction", nullptr}, {"testOther", nullptr}, {"csrf_token", nullptr}}, {}},
      {"testAction=&csrf_token=@T", 7, {{"testAction", "", true}}, {}, {}},
      // an action name without a value is no action
      {"testAction&csrf_token=@T", 0, {}, {{"testAction", nullptr}}, {}},
      // a list that fails the check stores nothing at all, with an action or without
      {"a=1&csrf_token=bad", -1, {}, {{"a", nullptr}, {"csrf_token", nullptr}},
       {"error: wrong csrf_token"}},
      {"x=1&testAction=go", -1, {}, {{"x", nullptr}, {"testAction", nullptr}},
       {"error: testAction: missing csrf_token"}},
      {"testAction=go&csrf_token=bad&y=2", -1, {}, {{"y", nullptr}, {"csrf_token", nullptr}},
       {"error: testAction: wrong csrf_token"}},
      {"testAction=go&csrf_token=", -1, {}, {}, {"error: testAction: wrong csrf_token"}},
      {"testAction=go&csrf_token=@T0", -1, {}, {}, {"error: testAction: wrong csrf_token"}},
      {"md_invalidslot=yes&luksKey=k&slotId.30=X&diskFsProfile.31=mirror", 0, {},
       {{"md_invalidslot", nullptr}, {"luksKey", nullptr}, {"slotId.30", nullptr},
        {"diskFsProfile.31", nullptr}}, {}},
      // no action: the right token stores the fields, and is never stored itself
      {"p=1&q=2", 0, {}, {{"p", nullptr}, {"q", nullptr}}, {}},
      {"csrf_token=@T&z=3", 0, {}, {{"z", "3"}, {"csrf_token", nullptr}}, {}},
      {"v=a%26b&x&=y&e=&w=%27q%27&csrf_token=@T", 0, {},
       {{"v", "a&b"}, {"x", nullptr}, {"", nullptr}, {"e", ""}, {"w", "'q'"}}, {}},
      // a value that would break its line in a file, and a name the daemon derives, are
      // refused one by one; the rest of the list goes on
      {"w=%22q%22&a=x%0D%0Ab%3D1&c=%24%7BX%7D&mdState=STARTED&flashDevice.0=sdz&ok=1&"
       "csrf_token=@T",
       0,
       {},
       {{"w", nullptr}, {"a", nullptr}, {"c", nullptr}, {"mdState", nullptr},
        {"flashDevice.0", nullptr}, {"ok", "1"}},
       {"exec_queries: w: value would break its line", "exec_queries: a: value would break its line",
        "exec_queries: c: value would break its line", "exec_queries: mdState: set by the daemon only",
        "exec_queries: flashDevice.0: set by the daemon only"}},
      // a password may hold quotes and "${": it only goes to a tool on a pipe
      {"DOMAIN_PASSWD=p%27a%22s%24%7Bs%7D&userPassword=%22&csrf_token=@T", 0, {},
       {{"DOMAIN_PASSWD", "p'a\"s${s}"}, {"userPassword", "\""}}, {}},
      // the GUI's own fields stay settable
      {"md_num_stripes=4096&startState=STOPPED&userName=bob&diskFsType.2=xfs&csrf_token=@T", 0,
       {},
       {{"md_num_stripes", "4096"}, {"startState", "STOPPED"}, {"userName", "bob"},
        {"diskFsType.2", "xfs"}},
       {}},
      // the last write of a name wins; the token check reads the last one
      {"n=1&n=2&csrf_token=bad&csrf_token=@T&testAction=ok", 7, {{"testAction", "ok", true}},
       {{"n", "2"}}, {}},
      // a name that decodes to contain '=' cannot be a variable of its own
      {"a%3Db=c&d=1&csrf_token=@T", 0, {}, {{"a", nullptr}, {"d", "1"}},
       {"exec_queries: invalid field name: a=b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    clear_records(&var);
    calls.clear();
    log_capture cap;
    std::string list = with_token(c.list);
    EXPECT_EQ(exec_queries(list.data()), c.result);
    EXPECT_EQ(calls, c.calls);
    for (const auto &[name, value] : c.stored) {
      const char *got = get_var("%s", name);
      if (value)
        EXPECT_STREQ(got, value) << name;
      else
        EXPECT_EQ(got, nullptr) << name;
    }
    EXPECT_EQ(get_var("csrf_token"), nullptr);
    EXPECT_EQ(cap.at(LOG_INFO), c.info);
    EXPECT_TRUE(cap.at(LOG_ERR).empty());
    // the lock is free again
    ASSERT_EQ(pthread_mutex_trylock(&state_lock), 0);
    pthread_mutex_unlock(&state_lock);
  }
}

// A posted value holds at most what a request line holds, new name or old; a secret may be
// longer, since it only goes to a tool on a pipe.
TEST_F(ExecQueries, ValuesLongerThanARequestLineAreRefused) {
  log_capture cap;
  std::string longest(8191, 'v');
  std::string too_long(8192, 'w');
  std::string huge(120000, 'h');
  put_var("COMMENT=short");
  std::string list = "NAME=" + longest + "&COMMENT=" + too_long + "&fresh=" + huge +
                     "&luksKey=" + huge + "&ok=1&csrf_token=" + csrf_token();
  EXPECT_EQ(exec_queries(list.data()), 0);
  EXPECT_EQ(get_var("NAME"), longest);
  EXPECT_STREQ(get_var("COMMENT"), "short");
  EXPECT_EQ(get_var("fresh"), nullptr);
  EXPECT_EQ(get_var("luksKey"), huge);
  EXPECT_STREQ(get_var("ok"), "1");
  EXPECT_EQ(cap.at(LOG_INFO), (std::vector<std::string>{"exec_queries: COMMENT: value too long",
                                                        "exec_queries: fresh: value too long"}));
}

TEST_F(ExecQueries, HandlerResultIsTheResult) {
  for (int r : {0, 1, -1}) {
    handler_result = r;
    std::string list = with_token("testAction=x&csrf_token=@T");
    EXPECT_EQ(exec_queries(list.data()), r);
  }
  handler_result = 7;
}

TEST_F(ExecQueries, DebugLinesAndTheirCounter) {
  log_capture cap;
  init_debugging("exec_queries");
  cap.clear();
  std::string list = with_token("a=1&testAction=go&testOther=no&csrf_token=@T");
  std::string raw = list;
  exec_queries(list.data());
  ASSERT_FALSE(cap.all().empty());
  std::smatch m;
  std::string first = cap.all()[0].text;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(debug: exec_queries: req \((\d+)\): (.*))")))
      << first;
  int n = std::stoi(m[1]);
  EXPECT_EQ(m[2], raw);
  EXPECT_EQ(cap.all(), (std::vector<logged_line>{
                           {LOG_DEBUG, first},
                           {LOG_DEBUG, "debug: exec_queries: put_var name: \"a\" value: \"1\""},
                           {LOG_DEBUG, "debug: exec_queries: submit: \"testAction\" arg: \"go\""},
                           {LOG_DEBUG, "debug: exec_queries: ignoring submit: testOther"},
                       }));

  // lists run while the function is not selected do not advance the counter
  init_debugging("put_record");
  std::string quiet = "b=2";
  exec_queries(quiet.data());
  init_debugging("exec_queries");
  cap.clear();
  std::string again = "c=3";
  exec_queries(again.data());
  ASSERT_FALSE(cap.all().empty());
  EXPECT_EQ(cap.all(),
            (std::vector<logged_line>{
                {LOG_DEBUG, "debug: exec_queries: req (" + std::to_string(n + 1) + "): c=3"},
                {LOG_DEBUG, "debug: exec_queries: no csrf_token: 1 fields not stored"}}));
}

// A slot pick is an argument of changeDevice: taken only in its list, gone after it.
std::string pick_seen;
int read_pick(const char *, const char *) {
  pick_seen = var_text("slotId.3");
  return 0;
}

TEST_F(ExecQueries, SlotPicksAreArgumentsOfChangeDevice) {
  register_action("changeDevice", read_pick);
  log_capture cap;
  std::string other = with_token("slotId.3=WDC_1&testAction=go&csrf_token=@T");
  EXPECT_EQ(exec_queries(other.data()), 7);
  std::string alone = with_token("slotId.3=WDC_2&csrf_token=@T");
  EXPECT_EQ(exec_queries(alone.data()), 0);
  EXPECT_EQ(get_var("slotId.3"), nullptr);
  EXPECT_EQ(cap.at(LOG_INFO),
            (std::vector<std::string>{"exec_queries: slotId.3: taken with changeDevice only",
                                      "exec_queries: slotId.3: taken with changeDevice only"}));
  std::string own = with_token("slotId.3=WDC_3&changeDevice=apply&csrf_token=@T");
  EXPECT_EQ(exec_queries(own.data()), 0);
  EXPECT_EQ(pick_seen, "WDC_3");
  EXPECT_EQ(get_var("slotId.3"), nullptr);  // not left for a later import
}

std::vector<std::string> names_seen;

int read_share_name(const char *name, const char *) {
  const char *share = get_var("shareName");
  names_seen.push_back(std::string(name) + ":" + (share ? share : "(none)"));
  return 0;
}

// A command acts on the share its own list names: a name refused there (or missing) never
// leaves it acting on the one an earlier list stored, whoever posted that.
TEST_F(ExecQueries, AShareCommandTakesItsShareNameOnlyFromItsOwnList) {
  const char *commands[] = {"cmdEditShare",      "cmdShareAdd",         "cmdShareDelete",
                            "cmdShareApply",     "changeShareSecurity", "changeShareSecurityNFS",
                            "changeShareAccess", "changeShareAccessNFS"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    register_action(command, read_share_name);
    names_seen.clear();
    std::string c = command;
    for (std::string list : {
             std::string("shareName=photos&shareNameOrig=photos&csrf_token=@T"),  // stores only
             "shareName=h4%22bad&shareNameOrig=x%22y&" + c + "=Delete&csrf_token=@T",
             std::string("shareName=photos&csrf_token=@T"),
             c + "=Apply&csrf_token=@T",
             "shareName=media&" + c + "=Apply&csrf_token=@T",
         }) {
      list = with_token(list);
      exec_queries(list.data());
    }
    EXPECT_EQ(names_seen, (std::vector<std::string>{c + ":(none)", c + ":(none)", c + ":media"}));
  }
  // the old name of a rename, likewise
  register_action("cmdEditShare", record_action);
  std::string stored = with_token("shareNameOrig=photos&csrf_token=@T");
  exec_queries(stored.data());
  std::string refused =
      with_token("shareName=new&shareNameOrig=a%22b&cmdEditShare=Apply&csrf_token=@T");
  exec_queries(refused.data());
  EXPECT_EQ(get_var("shareNameOrig"), nullptr);
  EXPECT_STREQ(get_var("shareName"), "new");
}

}  // namespace
