#include "devices/luks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

// Every test starts without a key and without a progress text, whatever ran before it in
// the same process, and with a boot device that no path names.
class Luks : public testing::Test {
 protected:
  void SetUp() override {
    put_var("luksKey");
    put_var("luksKeyfile");
    put_var("fsProgress");
    put_var("flashDevice=orvan-unit-no-such-flash");
  }
};

// A fresh directory that only root (or the test's own user) can change, as /dev and /root
// are, unlike /tmp: one of the build tree's, removed afterwards. `path` is its real path,
// empty where the build tree is open to other users (checked as cmdCryptsetup checks, so
// within a Luks test, which names a boot device).
class root_only_dir {
 public:
  root_only_dir() {
    std::string templ = std::filesystem::current_path().string() + "/orvan-unit-safe-XXXXXX";
    if (!mkdtemp(templ.data())) return;
    made_ = templ;
    char real[PATH_MAX];
    std::string why;
    if (realpath(templ.c_str(), real) &&
        (checked_cryptsetup_arguments((std::string("isLuks ") + real + "/x").c_str(), &why),
         why.empty()))
      path = real;
  }
  ~root_only_dir() {
    std::error_code ec;
    if (!made_.empty()) std::filesystem::remove_all(made_, ec);
  }
  root_only_dir(const root_only_dir &) = delete;
  root_only_dir &operator=(const root_only_dir &) = delete;
  std::string path;

 private:
  std::string made_;
};

bool any_line_contains(const log_capture &cap, const std::string &text) {
  for (const auto &l : cap.all())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(Luks, KeyTypeAndStateFromKeyAndProgress) {
  temp_dir dir;
  std::string keyfile = dir.write("keyfile", "secret");
  struct key_case {
    const char *key;       // luksKey, or nullptr for none
    std::string keyfile;   // luksKeyfile, "" for none
    int type;
  };
  const key_case cases[] = {
      {"aGk=", "", 0},           {"aGk=", keyfile, 0},  {"", keyfile, 1},
      {nullptr, keyfile, 1},     {"", "", 2},           {nullptr, dir.path(), 2},  // a directory
      {nullptr, dir.file("gone"), 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key ? c.key : "(none)") + " " + c.keyfile);
    put_var("luksKey");
    if (c.key) put_var("luksKey=%s", c.key);
    put_var("luksKeyfile=%s", c.keyfile.c_str());
    EXPECT_EQ(luks_key_type(), c.type);
  }

  struct state_case {
    int is_luks;
    const char *key;
    const char *progress;
    int state;
  };
  const state_case states[] = {
      {0, nullptr, "Wrong encryption key", 0},  // not LUKS: nothing else matters
      {1, nullptr, "", 2},
      {1, nullptr, "Wrong encryption key", 2},  // no key at all wins over a wrong one
      {1, "aGk=", "", 1},
      {1, "aGk=", "Start error: Wrong encryption key", 3},
  };
  put_var("luksKeyfile=");
  for (const auto &s : states) {
    SCOPED_TRACE(s.progress);
    put_var("luksKey");
    if (s.key) put_var("luksKey=%s", s.key);
    put_var("fsProgress=%s", s.progress);
    EXPECT_EQ(luks_retval(s.is_luks), s.state);
  }
}

TEST_F(Luks, StatusTexts) {
  const char *texts[] = {"Volume not encrypted", "Encrypted volume present",
                         "Missing encryption key", "Wrong encryption key", "LUKS error 3",
                         "LUKS error 4", "LUKS error 5"};
  for (int i = 0; i < 7; i++) EXPECT_STREQ(luks_status_text(i), texts[i]);
  for (int i : {-1, 7, 256}) EXPECT_STREQ(luks_status_text(i), "LUKS unknown error");
}

// What an open's exit status means, as a state code.
TEST_F(Luks, OpenStatusAsState) {
  const std::pair<int, int> cases[] = {{0, 1}, {5, 1}, {1, 0}, {-1, 2}, {2, 3}, {3, 4}, {4, 5}};
  for (auto [rc, state] : cases) EXPECT_EQ(luks_open_state(rc), state) << rc;
}

// A LUKS header read in place: what it is, and the largest key derivation cost among its
// keyslots, from the JSON area that follows a LUKS2 binary header.
TEST_F(Luks, HeaderTellsTheVolumeAndTheCostOfItsKeyDerivation) {
  auto binary = [](int version, uint64_t size) {
    std::string b("LUKS\xba\xbe", 6);
    b += static_cast<char>(version >> 8);
    b += static_cast<char>(version & 0xff);
    for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>(size >> shift & 0xff);
    b.resize(4096, '\0');
    return b;
  };
  const std::string argon =
      R"({"keyslots":{"0":{"type":"luks2","kdf":{"type":"argon2id","time":4,"memory":589824,)"
      R"("cpus":2}},"1":{"kdf":{"type":"argon2i","memory": 1048576,"cpus":4}}}})";
  const std::string pbkdf2 = R"({"keyslots":{"0":{"kdf":{"type":"pbkdf2","iterations":1000}}}})";
  struct header_case {
    const char *name;
    std::string bytes;
    luks_header want;
  };
  const header_case cases[] = {
      {"no header", std::string(8192, '\0'), {false, 0, 0}},
      {"luks1", binary(1, 0), {true, 0, 0}},
      {"luks2 argon2", binary(2, 4096 + argon.size()) + argon, {true, 1048576, 4}},
      {"luks2 pbkdf2", binary(2, 4096 + pbkdf2.size()) + pbkdf2, {true, 0, 0}},
      // a header size no real header has: a volume, its cost unknown
      {"luks2 absurd size", binary(2, uint64_t{1} << 40) + argon, {true, 0, 0}},
      {"unknown version", binary(3, 0), {false, 0, 0}},
      {"cut short", std::string("LUKS\xba", 5), {false, 0, 0}},
  };
  temp_dir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    luks_header h = read_luks_header(dir.write("dev", c.bytes).c_str());
    EXPECT_EQ(h.luks, c.want.luks);
    EXPECT_EQ(h.memory_kib, c.want.memory_kib);
    EXPECT_EQ(h.threads, c.want.threads);
  }
  EXPECT_FALSE(read_luks_header(dir.file("missing").c_str()).luks);
}

// How many opens run at once: by the cores, and for a memory-hard derivation never more than
// the free memory holds (but always one).
TEST_F(Luks, OpenWidthFollowsCoresAndMemory) {
  constexpr uint64_t gib = 1 << 20;  // in KiB
  struct width_case {
    size_t count;
    unsigned cores;
    luks_header most;
    uint64_t available_kib;
    size_t want;
  };
  const width_case cases[] = {
      {28, 2, {true, 0, 0}, 0, 4},                  // pbkdf2: twice the cores
      {3, 8, {true, 0, 0}, 0, 3},                   // never more than there are volumes
      {0, 8, {true, 0, 0}, 0, 0},
      {28, 8, {true, 589824, 2}, 24 * gib, 16},     // argon2id, memory to spare: as pbkdf2
      {28, 8, {true, 1048576, 1}, 4 * gib, 3},      // 3/4 of 4 GiB holds three of 1 GiB
      {28, 8, {true, 1048576, 1}, 512 * 1024, 1},   // too little for one: one all the same
      {28, 0, {true, 1048576, 4}, 24 * gib, 2},     // cores unknown: taken as one
  };
  for (const auto &c : cases)
    EXPECT_EQ(luks_open_width(c.count, c.cores, c.most, c.available_kib), c.want)
        << c.count << " volumes, " << c.cores << " cores, " << c.most.memory_kib << " KiB";
}

// The passphrase reaches the command's standard input decoded and unchanged (single quotes
// included), and no log line shows it.
TEST_F(Luks, PassphraseDecodedOntoStandardInputOnly) {
  struct pass_case {
    const char *encoded;
    const char *passphrase;
  };
  const pass_case cases[] = {
      {"aXQncyBhIGtleQ==", "it's a key"},
      {"fn5-Pz8_", "~~~???"},  // the URL-safe alphabet
      {"fn5+Pz8/", "~~~???"},  // the standard one is read as well
      {"aGlq!aaa", "hij"},     // decoding stops at a character outside the alphabet
      {"aGlqaGk", "hij"},      // and ignores a short trailing group
      {"aGk=aGk=", "hihi"},    // a padded group does not end it
  };
  temp_dir dir;
  std::string out = dir.file("stdin");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    put_var("luksKey=%s", c.encoded);
    log_capture cap;
    EXPECT_EQ(shcmd_luks_key("cat > '%s'", out.c_str()), 0);
    EXPECT_EQ(temp_dir::read(out), std::string(c.passphrase) + "\n");
    ASSERT_EQ(cap.at(LOG_INFO).size(), 1u);
    EXPECT_EQ(cap.at(LOG_INFO)[0].substr(cap.at(LOG_INFO)[0].find(')')),
              "): cat > '" + out + "'");
    EXPECT_FALSE(any_line_contains(cap, c.passphrase));
    EXPECT_STREQ(get_var("luksKey"), c.encoded);  // kept for the next volume
  }
  // the quiet run's status is the command's
  put_var("luksKey=aGk=");
  EXPECT_EQ(shcmd_luks_key("exit %d", 3), 3);
}

// While the tool runs, the passphrase is in no process's command line or environment (any
// local user can read them in /proc), and no log line shows it in any form, whatever the
// debug selection.
TEST_F(Luks, PassphraseInNoCommandLineAndInNoLogLineAtAnyDebugSelection) {
  const std::string passphrase = "it's a $HOME `key`";
  const std::string encoded = "aXQncyBhICRIT01FIGBrZXlg";
  temp_dir dir;
  std::string out = dir.file("stdin"), seen = dir.file("seen");
  put_var("luksKey=%s", encoded.c_str());
  for (const char *selection : {"all", "shcmd_test,shcmd,stream_open"}) {
    SCOPED_TRACE(selection);
    log_capture cap;
    init_debugging(selection);
    EXPECT_EQ(shcmd_luks_key("cat /proc/$$/cmdline /proc/$$/environ /proc/$PPID/cmdline > '%s'; "
                             "cat > '%s'",
                             seen.c_str(), out.c_str()),
              0);
    EXPECT_EQ(temp_dir::read(out), passphrase + "\n");
    EXPECT_EQ(temp_dir::read(seen).find("$HOME"), std::string::npos);
    for (const std::string &form : {passphrase, encoded, std::string("it'\\''s a $HOME")})
      EXPECT_FALSE(any_line_contains(cap, form)) << form;
  }
}

// A failing or killed tool shows in the log as shcmd would show it, under the number of the
// command's line; a success adds nothing.
TEST_F(Luks, PassphraseCommandStatusLoggedWhenItFails) {
  put_var("luksKey=aGk=");
  struct status_case {
    const char *line;
    int status;
  };
  const status_case cases[] = {
      {"exit 0", 0}, {"exit 2", 2}, {"kill -KILL $$", 137}, {"sh -c 'kill -TERM $$'", 143}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    log_capture cap;
    EXPECT_EQ(shcmd_luks_key("%s", c.line), c.status);
    auto lines = cap.at(LOG_INFO);
    ASSERT_EQ(lines.size(), c.status ? 2u : 1u);
    std::string number = lines[0].substr(0, lines[0].find(')') + 1);
    EXPECT_EQ(lines[0], number + ": " + c.line);
    if (c.status) {
      EXPECT_EQ(lines[1], number + ": exit status: " + std::to_string(c.status));
    }
  }
}

// The bytes cryptsetup reads: the decoded passphrase up to a NUL, and the newline that ends
// it, in no more room than the encoded length promises.
TEST_F(Luks, PassphraseInputFromItsEncodedForm) {
  struct input_case {
    const char *encoded;
    std::string input;
  };
  const input_case cases[] = {
      {"", "\n"},         {"aGk=", "hi\n"},        {"aGlq", "hij\n"},
      {"aGk", "\n"},      {"aABp", "h\n"},         // a NUL ends the passphrase
      {"fn5-Pz8_", "~~~???\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    std::vector<unsigned char> out(luks_passphrase_room(strlen(c.encoded)));
    size_t n = luks_passphrase_input(out.data(), c.encoded);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), c.input);
  }
}

// The key file's real path is appended (a link is not walked again by the tool), and one that
// another user could swap is no key: -1, nothing runs, a log line says why.
TEST_F(Luks, KeyFileAppendedAndLoggedWithoutAPassphrase) {
  root_only_dir safe;
  if (safe.path.empty()) GTEST_SKIP() << "the build tree is open to other users";
  temp_dir dir;
  std::string keyfile = safe.path + "/it's key";
  std::ofstream(keyfile) << "secret";
  std::string link = safe.path + "/keyfile";
  ASSERT_EQ(symlink("it's key", link.c_str()), 0);
  std::string out = dir.file("args");
  for (const std::string &named : {keyfile, link}) {
    SCOPED_TRACE(named);
    put_var("luksKey=");
    put_var("luksKeyfile=%s", named.c_str());
    log_capture cap;
    EXPECT_EQ(shcmd_luks_key("printf '%%s\\n' > '%s'", out.c_str()), 0);
    EXPECT_EQ(temp_dir::read(out), "--key-file=" + keyfile + "\n");
    EXPECT_EQ(get_var("luksKey"), nullptr);
    ASSERT_FALSE(cap.at(LOG_INFO).empty());
    EXPECT_NE(cap.at(LOG_INFO)[0].find("--key-file="), std::string::npos);
  }

  std::string marker = dir.file("ran");
  // a key file in /tmp, or through a link into it
  std::string swappable = dir.write("keyfile", "secret");
  std::string via = safe.path + "/via-tmp";
  ASSERT_EQ(symlink(swappable.c_str(), via.c_str()), 0);
  const std::string tmp = std::filesystem::path(dir.path()).parent_path();
  for (const std::string &named : {swappable, via}) {
    SCOPED_TRACE(named);
    put_var("luksKeyfile=%s", named.c_str());
    log_capture cap;
    EXPECT_EQ(shcmd_luks_key("touch '%s'", marker.c_str()), -1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(cap.at(LOG_INFO),
              std::vector<std::string>{"luksKeyfile refused: " + named + " is reached through " +
                                       tmp + ", which other users can write"});
  }

  // no key at all: -1 and nothing runs
  put_var("luksKeyfile=%s", dir.file("gone").c_str());
  log_capture cap;
  EXPECT_EQ(shcmd_luks_key("touch '%s'", marker.c_str()), -1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_TRUE(cap.all().empty());
}

TEST_F(Luks, CloseWithoutMappingDoesNothing) {
  const char *names[] = {"sdb1", "", "md1p1mapper/", "mapper"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    put_var("diskNameMapped.3=%s", name);
    put_var("diskLuksState.3=1");
    log_capture cap;
    EXPECT_EQ(disk_luksClose(3), 0);
    EXPECT_TRUE(cap.all().empty());
    EXPECT_STREQ(get_var("diskNameMapped.3"), name);
    EXPECT_STREQ(get_var("diskLuksState.3"), "1");
  }
  put_var("diskNameMapped.3");
  EXPECT_EQ(disk_luksClose(3), 0);
}

TEST_F(Luks, CryptsetupCommandRefusesShellMetacharacters) {
  temp_dir dir;
  std::string marker = dir.file("ran");
  const std::string values[] = {
      "isLuks /dev/sdb1; touch " + marker, "isLuks $(touch " + marker + ")",
      "isLuks `touch " + marker + "`",     "isLuks /dev/sdb1 | touch " + marker,
      "isLuks /dev/sdb1 > " + marker,      "isLuks /dev/sdb1 && touch " + marker,
      "isLuks '/dev/sdb1'",                "isLuks /dev/sdb1\ntouch " + marker,
      "luksOpen /dev/sdb1 \"x\"",          "isLuks /dev/sdb*",
      "isLuks ~/x",                        "isLuks /dev/sdb1 # x",
  };
  put_var("luksKey=aGk=");
  for (const auto &v : values) {
    SCOPED_TRACE(v);
    log_capture cap;
    EXPECT_EQ(cmdCryptsetup(v.c_str()), 0);
    ASSERT_EQ(cap.all().size(), 1u);
    EXPECT_EQ(cap.all()[0].priority, LOG_ERR);
    EXPECT_NE(cap.all()[0].text.find("cmdCryptsetup"), std::string::npos);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
  }
}

TEST_F(Luks, CryptsetupCommandRunsPlainArgumentLists) {
  put_var("flashDevice=sda");
  log_capture cap;
  EXPECT_EQ(cmdCryptsetup("isLuks /dev/orvan-unit-none"), 0);
  ASSERT_FALSE(cap.at(LOG_INFO).empty());
  const std::string line = cap.at(LOG_INFO)[0];
  EXPECT_EQ(line.substr(line.find(')')), "): /usr/sbin/cryptsetup isLuks /dev/orvan-unit-none");

  // opening or formatting needs a key: without one nothing runs
  cap.clear();
  EXPECT_EQ(cmdCryptsetup("luksOpen /dev/md1p1 md1p1 --allow-discards"), 0);
  EXPECT_EQ(cap.at(LOG_INFO), std::vector<std::string>{"cmdCryptsetup: Missing encryption key"});

  // the device named is the target, whatever follows it
  EXPECT_EXIT(cmdCryptsetup("luksFormat /dev/sda1 --batch-mode"), testing::ExitedWithCode(1), "");
  put_var("flashDevice");
}

// The boot device named in any other way than "/dev/<name>" as the first device: through a
// link, with "//" or "..", relative to the working directory, as an option's value, as a
// second device, or as another node with its numbers. Each is refused with a log line,
// nothing runs, and the daemon goes on.
TEST_F(Luks, CryptsetupCommandRefusesEveryOtherNameOfTheBootDevice) {
  // Any block device of this machine stands in for the boot device.
  std::string flash;
  for (const auto &e : std::filesystem::directory_iterator("/dev"))
    if (e.is_block_file() && !e.is_symlink()) {
      flash = e.path().filename();
      break;
    }
  if (flash.empty()) GTEST_SKIP() << "this machine has no block device under /dev";
  put_var("flashDevice=%s", flash.c_str());
  temp_dir dir;
  std::string link = dir.file("by-label");
  ASSERT_EQ(symlink(("../../dev/" + flash).c_str(), link.c_str()), 0);  // as udev makes them
  std::string chain = dir.file("chain");
  ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(("/dev/" + flash).c_str(), &st), 0);
  std::string node = dir.file("node");
  bool have_node = mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) == 0;

  ASSERT_EQ(chdir("/"), 0);  // the daemon's working directory
  const std::string d = "/dev/" + flash;
  std::vector<std::string> refused = {
      "luksFormat /dev//" + flash,
      "luksFormat dev/" + flash,                          // relative to /
      "luksFormat /dev/../dev/./" + flash,
      "luksFormat " + link,  "isLuks " + chain,
      "luksFormat --header /dev/null " + d,               // a second device after an option
      "luksFormat /dev/null --batch-mode " + d,
      "luksFormat /dev/null --header=" + d,
      "luksOpen /dev/null x -d" + d,
      "luksOpen /dev/null x -qd" + d,                     // a cluster of short options
      "luksOpen /dev/null x -vd=" + d,
      "luksOpen /dev/null x --key-file=dev//" + flash,
  };
  if (have_node) refused.push_back("luksFormat " + node);
  const std::string passed[] = {
      "isLuks /dev/null", "luksOpen /dev/null " + flash,  // a mapping name, not a path
      "luksClose " + flash, "isLuks /dev/" + flash + "-none", "isLuks " + dir.path(),
      "", "   ",
  };
  put_var("luksKey=aGk=");
  for (const auto &v : refused) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(boot_device_argument(v.c_str()).empty());
    log_capture cap;
    EXPECT_EQ(cmdCryptsetup(v.c_str()), 0);
    ASSERT_EQ(cap.all().size(), 1u);
    EXPECT_EQ(cap.all()[0].text.rfind("cmdCryptsetup: argument list refused: ", 0), 0u);
    EXPECT_NE(cap.all()[0].text.find("names the boot device"), std::string::npos);
  }
  for (const auto &v : passed) {
    SCOPED_TRACE(v);
    EXPECT_EQ(boot_device_argument(v.c_str()), "");
  }
  put_var("flashDevice");
}

// The tool gets the real path that was checked, never the text that led to it (a link walked
// again later could name another disk), and a path that a user other than root could swap
// before the tool opens it (a name looked up in /tmp, in a directory open to others, or
// owned by another user, even through a link) refuses the list with a log line and runs
// nothing. Mapping names, option names and other words that are no path are kept as given.
TEST_F(Luks, CryptsetupCommandRunsTheCheckedRealPathsAndNothingOthersCouldSwap) {
  root_only_dir safe;
  if (safe.path.empty()) GTEST_SKIP() << "the build tree is open to other users";
  temp_dir open;  // under /tmp
  const std::string s = safe.path, t = open.path();
  const std::string tmp = std::filesystem::path(t).parent_path();  // /tmp, open to everyone
  auto dir = [](const std::string &p, mode_t mode) {
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  std::ofstream(s + "/node") << "a disk";
  dir(s + "/sub", 0755);
  dir(s + "/open", 0777);
  dir(s + "/sticky", 01777);
  dir(s + "/group", 0775);
  dir(s + "/foreign", 0755);
  bool have_foreign = chown((s + "/foreign").c_str(), 4242, 4242) == 0 && geteuid() != 4242;
  for (const auto &[link, target] : std::vector<std::pair<std::string, std::string>>{
           {s + "/link", "node"},  // as udev makes them: relative
           {s + "/abs", s + "/node"},
           {s + "/up", "sub/../link"},  // a chain, with ".."
           {s + "/to-tmp", t + "/x"},   // a link of root's into /tmp
           {s + "/spaced", "a b"},
           {t + "/link", s + "/node"}}) {  // a link anyone could have swapped
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }
  std::ofstream(s + "/a b") << "a disk with a blank in its name";

  ASSERT_EQ(chdir("/"), 0);  // the daemon's working directory
  const std::string rel = s.substr(1);
  struct run_case {
    std::string value, runs;
  };
  const run_case runs[] = {
      {"isLuks " + s + "/link", "isLuks " + s + "/node"},
      {"isLuks " + s + "/up", "isLuks " + s + "/node"},
      {"isLuks " + s + "//sub/./../abs", "isLuks " + s + "/node"},
      {"isLuks " + s + "/open/../link", "isLuks " + s + "/node"},  // nothing looked up in open
      {"isLuks " + rel + "/link", "isLuks " + s + "/node"},        // from the working directory
      {"luksDump " + s + "/link --header=" + s + "/abs",
       "luksDump " + s + "/node --header=" + s + "/node"},
      {"luksOpen " + s + "/link x -d=" + s + "/abs", "luksOpen " + s + "/node x -d=" + s + "/node"},
      {"luksOpen " + s + "/link x -qd" + s + "/up", "luksOpen " + s + "/node x -qd" + s + "/node"},
      {"luksOpen " + s + "/node sdb1 --allow-discards",
       "luksOpen " + s + "/node sdb1 --allow-discards"},
      {"luksOpen " + s + "/node tmp", "luksOpen " + s + "/node tmp"},  // a mapping name, not /tmp
      // a file the tool makes
      {"luksHeaderBackup " + s + "/link --header-backup-file " + s + "/sub/new",
       "luksHeaderBackup " + s + "/node --header-backup-file " + s + "/sub/new"},
      {"  isLuks   " + s + "/link  ", "  isLuks   " + s + "/node  "},
      {"luksClose sdb1", "luksClose sdb1"},
      {"", ""},
  };
  for (const auto &c : runs) {
    SCOPED_TRACE(c.value);
    std::string refused = "unset";
    EXPECT_EQ(checked_cryptsetup_arguments(c.value.c_str(), &refused), c.runs);
    EXPECT_EQ(refused, "");
  }
  // what runs is what was checked
  {
    log_capture cap;
    EXPECT_EQ(cmdCryptsetup(("isLuks " + s + "/up").c_str()), 0);
    ASSERT_FALSE(cap.at(LOG_INFO).empty());
    const std::string line = cap.at(LOG_INFO)[0];
    EXPECT_EQ(line.substr(line.find(')')), "): /usr/sbin/cryptsetup isLuks " + s + "/node");
  }

  struct refused_case {
    std::string value, word, reason;
  };
  const std::string through = " is reached through ",
                    open_to_others = ", which other users can write";
  std::vector<refused_case> refusals = {
      {"isLuks " + t + "/link", t + "/link", through + tmp + open_to_others},
      {"isLuks " + s + "/to-tmp", s + "/to-tmp", through + tmp + open_to_others},
      {"luksFormat " + t + "/not-yet", t + "/not-yet", through + tmp + open_to_others},
      {"isLuks " + s + "/open/f", s + "/open/f", through + s + "/open" + open_to_others},
      {"isLuks " + s + "/sticky/f", s + "/sticky/f", through + s + "/sticky" + open_to_others},
      {"isLuks " + s + "/group/f", s + "/group/f", through + s + "/group" + open_to_others},
      {"luksOpen " + s + "/node x --key-file=" + t + "/k", "--key-file=" + t + "/k",
       through + tmp + open_to_others},
      {"luksOpen " + s + "/node x -qd" + t + "/k", "-qd" + t + "/k",
       through + tmp + open_to_others},
      {"luksOpen " + s + "/node x -d=" + s + "/open/k", "-d=" + s + "/open/k",
       through + s + "/open" + open_to_others},
      {"isLuks " + s + "/spaced", s + "/spaced", " resolves to a name with other characters"},
  };
  if (have_foreign)
    refusals.push_back({"isLuks " + s + "/foreign/f", s + "/foreign/f",
                        through + s + "/foreign" + open_to_others});
  put_var("luksKey=aGk=");
  for (const auto &c : refusals) {
    SCOPED_TRACE(c.value);
    std::string refused;
    EXPECT_EQ(checked_cryptsetup_arguments(c.value.c_str(), &refused), "");
    EXPECT_EQ(refused, c.word + c.reason);
    log_capture cap;
    EXPECT_EQ(cmdCryptsetup(c.value.c_str()), 0);
    EXPECT_EQ(cap.all().size(), 1u);
    EXPECT_EQ(cap.at(LOG_INFO), std::vector<std::string>{
                                    "cmdCryptsetup: argument list refused: " + c.word + c.reason});
  }
  put_var("flashDevice");
}

}  // namespace
