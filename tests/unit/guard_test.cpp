#include "state/guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/ini.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

TEST(DerivedNames, WhatTheDaemonWorksOutIsNotSettable) {
  for (const char *name :
       {"flashDevice", "flashProduct", "userCount", "shareCount", "mdState", "mdNumDisks",
        "mdResyncPos", "sbNumDisks", "sbSynced", "fsState", "fsProgress", "safeMode",
        "reservedNames", "version", "MAX_ARRAYSZ", "SYS_FLASH_SLOTS", "rdevStatus.3", "rdevName.0",
        "rdevAnything", "diskIdent.31", "diskFsStatus.2", "diskColor.0", "diskId.5",
        "diskLuksState.1", "userName.0", "userPasswd.12", "NGINX_CERTPATH", "flashDevice.1",
        "diskFsJob.31", "diskFsJobPrcnt.31",
        // the share table, loaded from the share files: a name there becomes a path
        "shareName.0", "shareNameOrig.1", "shareComment.2", "shareSecurity.0"})
    EXPECT_TRUE(is_derived_name(name)) << name;
  // settings, slot picks, start options and command arguments stay the GUI's
  for (const char *name :
       {"NAME", "SYS_ARRAY_SLOTS", "startArray", "md_num_stripes", "md_write_method",
        "md_invalidslot", "md_x", "md", "sb", "slotId.3", "startState", "startMode", "optionCorrect",
        "diskFsType.2", "diskComment.1", "diskIdSlot.4", "diskSpindownDelay.0", "diskUUID.31",
        "diskShareEnabled.31", "flashExport", "flashSecurity", "userName", "userDesc",
        "userPassword", "userAccess.1", "shareName", "shareNameOrig", "shareComment", "csrf_token",
        "cmd", "arg1", "title", "luksKey", "luksKeyfile", "poolName", "diskIdentity"})
    EXPECT_FALSE(is_derived_name(name)) << name;
}

TEST(SecretNames, PasswordsAndKeys) {
  for (const char *name : {"luksKey", "DOMAIN_PASSWD", "userPassword", "userPasswordConf"})
    EXPECT_TRUE(is_secret_name(name)) << name;
  for (const char *name : {"luksKeyfile", "DOMAIN_LOGIN", "userPasswd.0", "userName", "luksKey.1"})
    EXPECT_FALSE(is_secret_name(name)) << name;
}

TEST(LineSafety, WhatFitsAndWhatIsMadeSafe) {
  struct line_case {
    const char *value;
    bool fits;
    const char *settings;  // what a settings file holds between the quotes
    const char *state;     // what a state file holds between the quotes
  };
  const line_case cases[] = {
      // what the GUI sends today goes through unchanged
      {"a b  c", true, "a b  c", "a b  c"},
      {"x ; y # z = w", true, "x ; y # z = w", "x ; y # z = w"},
      {"it's", true, "it's", "it's"},
      {"$HOME {x}", true, "\\$HOME {x}", "$HOME {x}"},
      {"", true, "", ""},
      // bash runs $(...) and backquotes inside double quotes: "$" is escaped, "`" has no
      // escape PHP reads back
      {"$(echo X)", true, "\\$(echo X)", "$(echo X)"},
      {"a`id`", true, "a_id_", "a`id`"},
      // PHP reads "\\" as one backslash and a closing quote after one as still open: a
      // state file doubles every backslash
      {"back\\slash", true, "back\\\\slash", "back\\\\slash"},
      {"ends\\", true, "ends\\\\", "ends\\\\"},
      {"\\\\srv\\share", true, "\\\\\\\\srv\\\\share", "\\\\\\\\srv\\\\share"},
      // line breakers
      {"x\"\r\nmdState=\"STARTED", false, "x___mdState=_STARTED", "x___mdState=_STARTED"},
      {"\"", false, "_", "_"},
      {"a\nb", false, "a_b", "a_b"},
      {"${HOME}", false, "\\${HOME}", "$_HOME}"},
      {"a${", false, "a\\${", "a$_"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(value_fits_line(c.value), c.fits ? 1 : 0);
    std::string spare;
    EXPECT_STREQ(settings_text(c.value, spare), c.settings);
    EXPECT_STREQ(state_text(c.value, spare), c.state);
  }
}

// Values for the round trips: the awkward ones by hand, then random ones over an alphabet
// rich in what files, shells and PHP treat specially.
std::vector<std::string> trial_values() {
  std::vector<std::string> v = {"plain", "a b", "\"", "\\", "\\\\", "a\\", "\\\"", "${", "$",
                                "{}", "'", ";", "#", "=", "[x]", "\r\n", "x\\\\y\\", " lead",
                                "tab\tin", "ü", "!x", "true", "null", "${X}y", "\\\\\\",
                                "$(echo X)", "`id`", "$HOME", "a\\$b"};
  std::mt19937 rng(12);
  const std::string alphabet = "ab \\\"'${}#;=[]\r\n\t!~%&+-_.01`()";
  for (int i = 0; i < 400; i++) {
    std::string s;
    size_t n = rng() % 12;
    for (size_t k = 0; k < n; k++) s += alphabet[rng() % alphabet.size()];
    v.push_back(s);
  }
  return v;
}

std::vector<std::string> trial_keys;

int write_trials(FILE *f) {
  for (const auto &k : trial_keys) iwrite_key(f, k.c_str());
  return 0;
}

// Trial value i as the end of a section name, "<i>:<value>" (PHP keeps only the last of
// two sections of one name), holding one key of its own, "s<i>".
std::string section_name(size_t i) {
  std::string name = std::to_string(i);
  name += ':';
  name += get_var("%s", trial_keys[i].c_str());
  return name;
}

int write_trial_sections(FILE *f) {
  for (size_t i = 0; i < trial_keys.size(); i++) {
    write_section(f, section_name(i).c_str());
    fprintf(f, "s%zu=\"\"\n", i);
  }
  return 0;
}

std::string from_hex(const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// What PHP's parse_ini_file makes of a file, sections kept, as the web GUI reads it:
// {key: value} for the keys before any section, {key: section name} for those in one.
// False when PHP rejects the whole file.
bool php_reads(const std::string &path, std::map<std::string, std::string> *plain,
               std::map<std::string, std::string> *in_section) {
  std::string cmd = "php -r '$r = parse_ini_file($argv[1], true); if ($r === false) exit(3);"
                    " foreach ($r as $k => $v) if (is_array($v)) foreach ($v as $j => $x)"
                    " echo \"S \", $j, \" x\", bin2hex($k), \"\\n\"; else echo \"K \", $k,"
                    " \" x\", bin2hex($v), \"\\n\";' " + path;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[2048];
  while (fgets(line, sizeof line, p)) {
    // "<S or K> <key> x<hex>"
    std::string l(line, strcspn(line, "\n"));
    size_t blank = l.find(' ', 2);
    if (l.size() < 4 || blank == std::string::npos) {
      pclose(p);
      return false;
    }
    (l[0] == 'S' ? *in_section : *plain)[l.substr(2, blank - 2)] = from_hex(l.substr(blank + 2));
  }
  return pclose(p) == 0;
}

// What bash makes of the keys when a script sources the file: {key: value}. bash keeps the
// CR of a CR LF line end after the closing quote as part of the value; that is dropped.
std::map<std::string, std::string> bash_reads(const std::string &path,
                                              const std::vector<std::string> &keys) {
  std::string cmd = "bash -c 'source \"$0\" >/dev/null 2>&1; for k; do printf \"%s x\" \"$k\";"
                    " printf %s \"${!k}\" | od -An -v -tx1 | tr -d \" \\n\"; echo; done' " +
                    path;
  for (const auto &k : keys) cmd += " " + k;
  std::map<std::string, std::string> read;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return read;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line, strcspn(line, "\n"));
    size_t blank = l.find(" x");
    if (blank == std::string::npos) continue;
    std::string value = from_hex(l.substr(blank + 2));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    read[l.substr(0, blank)] = value;
  }
  pclose(p);
  return read;
}

// A state file holding every trial value, as a value and as a section name, is read back by
// PHP's parse_ini_file, as the web GUI reads it: the file always parses, holds exactly the
// keys written, and each value that fits a line comes back byte for byte.
TEST(LineSafety, StateFileRoundTripThroughPhp) {
  if (system("command -v php >/dev/null 2>&1") != 0) GTEST_SKIP() << "php is missing (Debian php-cli)";
  temp_dir dir;
  std::vector<std::string> values = trial_values();
  trial_keys.clear();
  for (size_t i = 0; i < values.size(); i++) {
    std::string key = "k";  // in two steps: GCC 12's -O3 warns falsely on "k" + string
    key += std::to_string(i);
    trial_keys.push_back(key);
    put_var("%s=%s", trial_keys.back().c_str(), values[i].c_str());
  }
  ASSERT_EQ(update_ini_at(dir.path().c_str(), "trial", write_trials), 0);
  ASSERT_EQ(update_ini_at(dir.path().c_str(), "names", write_trial_sections), 0);
  std::map<std::string, std::string> read, sections, unused;
  ASSERT_TRUE(php_reads(dir.file("trial.ini"), &read, &unused)) << "PHP rejected the file";
  ASSERT_TRUE(php_reads(dir.file("names.ini"), &unused, &sections)) << "PHP rejected the file";
  ASSERT_EQ(read.size(), values.size());  // no key lost, none forged
  ASSERT_EQ(sections.size(), values.size());
  for (size_t i = 0; i < values.size(); i++) {
    if (!value_fits_line(values[i].c_str())) continue;
    EXPECT_EQ(read[trial_keys[i]], values[i]) << "value " << i;
    std::string key = "s";
    key += std::to_string(i);
    EXPECT_EQ(sections[key], section_name(i)) << "section " << i;
  }
}

// The same for a settings file and the daemon's own reader.
TEST(LineSafety, SettingsFileRoundTrip) {
  temp_dir dir;
  std::vector<std::string> values = trial_values();
  std::vector<std::string> keys;
  std::vector<config_default> table;
  for (size_t i = 0; i < values.size(); i++) {
    std::string key = "K";
    key += std::to_string(i);
    keys.push_back(key);
  }
  for (const auto &k : keys) table.push_back({k.c_str(), ""});
  for (size_t i = 0; i < values.size(); i++) put_var("%s=%s", keys[i].c_str(), values[i].c_str());
  std::string path = dir.file("trial.cfg");
  ASSERT_EQ(put_config(path.c_str(), table), 0);
  for (const auto &k : keys) put_var("%s", k.c_str());
  put_var("FORGED");
  ASSERT_EQ(get_config(path.c_str(), {}), 0);  // every key of the file, table or not
  // Scripts source the same file with bash and the web GUI reads it with PHP: both read
  // back what the daemon reads, and neither expands or runs anything in it.
  std::map<std::string, std::string> bash = bash_reads(path, keys), php, unused;
  bool have_php = system("command -v php >/dev/null 2>&1") == 0;
  if (have_php) {
    ASSERT_TRUE(php_reads(path, &php, &unused)) << "PHP rejected the file";
  }
  for (size_t i = 0; i < values.size(); i++) {
    const char *got = get_var("%s", keys[i].c_str());
    ASSERT_NE(got, nullptr) << keys[i];
    std::string spare;
    std::string back;
    EXPECT_STREQ(got, settings_value(settings_text(values[i].c_str(), spare), back)) << "value " << i;
    // a backquote has no escape both readers share: it is the one change
    if (value_fits_line(values[i].c_str()) && values[i].find('`') == std::string::npos) {
      EXPECT_EQ(got, values[i]);
    }
    EXPECT_EQ(bash[keys[i]], got) << "value " << i << " as bash reads it";
    if (have_php) {
      EXPECT_EQ(php[keys[i]], got) << "value " << i << " as PHP reads it";
    }
  }
}

}  // namespace
