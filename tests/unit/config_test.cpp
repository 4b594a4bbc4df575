/*
 * Exercises the settings-file layer. get_config and get_config_idx read KEY="value" lines into the
 * shared variable store, put_config and put_config_idx write variables back through a temporary
 * .new file, and the disk-settings helpers apply a built-in table of global and per-slot disk
 * keys. A table of config_default pairs decides which keys are accepted and supplies defaults when
 * a key or the whole file is missing. Because put_var and get_var share one process-wide store,
 * each case sets the variables it depends on before calling the code under test.
 */
#include "state/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "state/var.h"
#include "temp_dir.h"

namespace {

// Gives each test its own temporary directory: file() only builds a path inside it, write() also
// fills that file with the given text, and read() returns a file's whole contents.
class SettingsFiles : public testing::Test {
 protected:
  std::string file(const char *name) const { return dir_.file(name); }
  std::string write(const char *name, const std::string &text) const { return dir_.write(name, text); }
  static std::string read(const std::string &path) { return temp_dir::read(path); }
  temp_dir dir_;
};

// COMMENT's empty default is still a default: the missing-file test shows it assigned as "".
constexpr config_default small_table[] = {{"NAME", "Tower"}, {"COMMENT", ""}, {"PORT", "80"}};

TEST_F(SettingsFiles, ReadingIsLenient) {
  // A 200000-character value is dropped with small_table because huge is not a table key, yet read
  // without a table it comes back whole, so no line-length limit cuts it.
  std::string huge(200000, 'x');
  std::string path = write("ident.cfg",
                           "# Generated settings:\r\n"
                           "NAME=\"My Tower\" # the server's name\r\n"
                           "COMMENT=plain   words  here#comment\n"
                           "garbage line without equals\r\n"
                           "=\"no key\"\r\n"
                           "UNKNOWN=\"ignored\"\r\n"
                           "PORT=\"8080\r\n"            // unterminated quote
                           "huge=\"" + huge + "\"\r\n"
                           "  # indented comment\r\n");
  // Traced line by line: NAME loses its quotes and its trailing comment, COMMENT's unquoted runs
  // of spaces collapse to one and stop at '#', the line without '=' and the one with an empty key
  // are skipped, and PORT's unterminated quote still yields 8080 without the CR.
  EXPECT_EQ(get_config(path.c_str(), small_table), 0);
  EXPECT_STREQ(get_var("NAME"), "My Tower");
  EXPECT_STREQ(get_var("COMMENT"), "plain words here");
  EXPECT_STREQ(get_var("PORT"), "8080");
  EXPECT_EQ(get_var("UNKNOWN"), nullptr);
  EXPECT_EQ(get_var("huge"), nullptr);

  // without a table every key becomes a variable
  EXPECT_EQ(get_config(path.c_str(), {}), 0);
  EXPECT_STREQ(get_var("UNKNOWN"), "ignored");
  EXPECT_EQ(get_var("huge"), huge);
  // An empty key yields no variable, so the line with nothing before '=' was skipped.
  EXPECT_EQ(get_var("%s", ""), nullptr);
}

TEST_F(SettingsFiles, MissingFileKeepsDefaults) {
  log_capture cap;
  // Enables debug output for the two named functions so their fopen failures reach the capture;
  // clearing afterwards drops whatever enabling itself logged.
  init_debugging("get_config_idx,read_tokens");
  cap.clear();
  std::string missing = file("nope.cfg");
  // The call returns -1 for the missing file, yet the table defaults are still assigned.
  EXPECT_EQ(get_config(missing.c_str(), small_table), -1);
  EXPECT_STREQ(get_var("NAME"), "Tower");
  EXPECT_STREQ(get_var("COMMENT"), "");
  EXPECT_EQ(get_config(missing.c_str(), {}), -1);
  // Exactly two debug lines: the table form reports through get_config_idx and mentions assigning
  // defaults, the table-less form reports through read_tokens.
  EXPECT_EQ(cap.at(LOG_DEBUG),
            (std::vector<std::string>{
                "debug: get_config_idx: fopen " + missing + ": No such file or directory - assigning defaults",
                "debug: read_tokens: fopen " + missing + ": No such file or directory"}));
}

TEST_F(SettingsFiles, SaveAndReloadRoundTrip) {
  std::string path = file("ident.cfg");
  put_var("NAME=Tower#2");
  // a value that would end its line and add a key gets its quotes and line ends made "_"
  put_var("COMMENT=say \"hi\"\r\nPORT=\"22");
  put_var("PORT");  // missing: the default is written
  ASSERT_EQ(put_config(path.c_str(), small_table), 0);
  EXPECT_EQ(read(path), "# Generated settings:\r\nNAME=\"Tower#2\"\r\nCOMMENT=\"say _hi___PORT=_22\"\r\n"
                        "PORT=\"80\"\r\n");
  // The file is written under path.new first; after a successful save that temporary name is gone.
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  put_var("NAME=x");
  ASSERT_EQ(get_config(path.c_str(), small_table), 0);
  EXPECT_STREQ(get_var("NAME"), "Tower#2");  // "#" survives because every value is quoted
  EXPECT_STREQ(get_var("COMMENT"), "say _hi___PORT=_22");
  EXPECT_STREQ(get_var("PORT"), "80");  // no forged key
}

TEST_F(SettingsFiles, FailedWriteKeepsThePreviousFile) {
  log_capture cap;
  std::string sub = file("ro");
  // A read-only directory holding an old file, so creating the temporary beside it fails.
  ASSERT_EQ(system(("mkdir " + sub + " && echo 'NAME=\"old\"' > " + sub + "/ident.cfg && chmod 555 " + sub).c_str()), 0);
  std::string path = sub + "/ident.cfg";
  int rc = put_config(path.c_str(), small_table);
  // Root ignores the directory mode, so the first save succeeds; a directory named path.new then
  // makes opening the temporary fail instead.
  if (geteuid() == 0) {
    // root writes anyway; make the temporary name a directory instead
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(system(("chmod 755 " + sub + " && echo 'NAME=\"old\"' > " + path + " && mkdir " + path + ".new").c_str()), 0);
    rc = put_config(path.c_str(), small_table);
  }
  // Failure returns a negative value, leaves the old contents as they were and logs one error
  // naming the temporary file's fopen.
  EXPECT_LT(rc, 0);
  EXPECT_EQ(read(path), "NAME=\"old\"\n");
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find("): fopen: " + path + ".new"), std::string::npos);
}

constexpr config_default share_table[] = {{"shareComment", ""}, {"shareFloor", "0"}, {"shareCOW", "auto"}};

TEST_F(SettingsFiles, IndexedSaveConsumesPostedVariables) {
  std::string path = file("share3.cfg");
  put_var("shareComment=posted comment");
  put_var("shareFloor.3=500");
  // With index 3, both the plain posted shareComment and the indexed shareFloor.3 are taken;
  // afterwards the plain name is removed and every key, defaults included, is stored under its .3
  // name.
  ASSERT_EQ(put_config_idx(path.c_str(), share_table, 3), 0);
  EXPECT_EQ(read(path),
            "# Generated settings:\r\nshareComment=\"posted comment\"\r\nshareFloor=\"500\"\r\n"
            "shareCOW=\"auto\"\r\n");
  EXPECT_EQ(get_var("shareComment"), nullptr);
  EXPECT_STREQ(get_var("shareComment.3"), "posted comment");
  EXPECT_STREQ(get_var("shareCOW.3"), "auto");  // the default is stored too

  // Reading with index 4 stores each file value only as name.4, leaving the plain name unset.
  ASSERT_EQ(get_config_idx(path.c_str(), share_table, 4), 0);
  EXPECT_STREQ(get_var("shareFloor.4"), "500");
  EXPECT_EQ(get_var("shareFloor"), nullptr);
}

TEST_F(SettingsFiles, TunablesTrackTheirDefaults) {
  struct tunable_case {
    const char *in_file;
    const char *value;
    const char *status;
  };
  // Default 1280: an empty value or no line gives the default; a value equal to the default also
  // counts as default, and only a differing value is user-set.
  const tunable_case cases[] = {
      {"md_num_stripes=\"\"", "1280", "default"},
      {"md_num_stripes=\"2048\"", "2048", "user-set"},
      {"md_num_stripes=\"1280\"", "1280", "default"},
      {"", "1280", "default"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in_file);
    std::string path = write("disk.cfg", std::string(c.in_file) + "\r\n");
    get_disk_settings(path.c_str());
    EXPECT_STREQ(get_var("md_num_stripes"), c.value);
    EXPECT_STREQ(get_var("md_num_stripes_default"), "1280");
    EXPECT_STREQ(get_var("md_num_stripes_status"), c.status);
  }
  // Tunables absent from the file still get their _status and _default variables.
  EXPECT_STREQ(get_var("poll_attributes_status"), "default");
  EXPECT_STREQ(get_var("nr_requests_default"), "Auto");
}

TEST_F(SettingsFiles, DiskSettingsDefaultsFileValuesAndSpinupGroups) {
  std::string path = write("disk.cfg",
                           "startArray=\"yes\"\r\ndiskFsType.3=\"luks:btrfs\"\r\n"
                           "diskSpinupGroup.2=\"host3\"\r\ncustomKey=\"kept\"\r\n");
  get_disk_settings(path.c_str());
  EXPECT_STREQ(get_var("startArray"), "yes");
  EXPECT_STREQ(get_var("diskFsType.3"), "luks:btrfs");
  // Slots with no file entry take the table default auto.
  EXPECT_STREQ(get_var("diskFsType.2"), "auto");
  EXPECT_EQ(get_var("diskFsType.0"), nullptr);  // parity slots hold no file system
  EXPECT_EQ(get_var("diskFsType.29"), nullptr);
  // Slot 29 holds no file system yet still gets the other per-slot keys with their defaults.
  EXPECT_STREQ(get_var("diskIdSlot.29"), "-");
  EXPECT_STREQ(get_var("customKey"), "kept");
  EXPECT_STREQ(get_var("diskSpinupGroup.2"), "");  // spinupGroups "no" empties every group

  // write reuses the same path; with spinupGroups yes the group value is kept.
  write("disk.cfg", "spinupGroups=\"yes\"\r\ndiskSpinupGroup.2=\"host3\"\r\n");
  get_disk_settings(path.c_str());
  EXPECT_STREQ(get_var("diskSpinupGroup.2"), "host3");
}

TEST_F(SettingsFiles, DiskSettingsWriteTheConfiguredSlots) {
  std::string path = file("disk.cfg");
  std::string missing = file("none.cfg");
  get_disk_settings(missing.c_str());
  put_var("sbNumDisks=3");  // parity, disk1 and the second parity
  put_var("diskFsType.1=xfs");
  // Traced with sbNumDisks 3: slots 0 and 29 are parities and get no diskFsType, slot 1 gets every
  // per-slot key, and slot 2 gets none, so ".2=" never appears.
  ASSERT_EQ(put_disk_settings(path.c_str()), 0);
  std::string text = read(path);
  // rfind from position 0 checks that the file begins with the header and the first global keys.
  EXPECT_EQ(text.rfind("# Generated settings:\r\nstartArray=\"no\"\r\nspindownDelay=\"0\"\r\n", 0), 0u);
  EXPECT_NE(text.find("md_write_method=\"auto\"\r\ndiskIdSlot.0=\"-\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("diskSpinupGroup.0=\"\"\r\ndiskIdSlot.1=\"-\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("diskFsType.1=\"xfs\"\r\n"), std::string::npos);
  EXPECT_EQ(text.find(".2="), std::string::npos);
  EXPECT_NE(text.find("diskIdSlot.29=\"-\"\r\ndiskSpindownDelay.29=\"-1\"\r\ndiskSpinupGroup.29=\"\"\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("diskFsType.29"), std::string::npos);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

  // read back, the file gives the same variables
  put_var("diskFsType.1=btrfs");
  get_disk_settings(path.c_str());
  // The file value xfs replaces the posted btrfs on reading.
  EXPECT_STREQ(get_var("diskFsType.1"), "xfs");

  // The init variant writes the header and six global keys only, with no slot lines.
  ASSERT_EQ(put_disk_settings_init(path.c_str()), 0);
  EXPECT_EQ(read(path),
            "# Generated settings:\r\nstartArray=\"no\"\r\nspindownDelay=\"0\"\r\nspinupGroups=\"no\"\r\n"
            "shutdownTimeout=\"90\"\r\nluksKeyfile=\"/root/keyfile\"\r\npoll_attributes=\"30\"\r\n");
}

// A settings file read without a key table (docker.cfg, extra.cfg, disk.cfg) never sets what
// the daemon derives from the machine; the rest of the file still counts.
TEST_F(SettingsFiles, UserSettingsFilesSetNoDerivedVariable) {
  log_capture cap;
  put_var("flashDevice=sda");
  put_var("mdState=STOPPED");
  put_var("rdevStatus.1=DISK_NP");
  std::string path = write("docker.cfg",
                           "DOCKER_ENABLED=\"yes\"\r\nflashDevice=\"sdz\"\r\n"
                           "mdState=\"STARTED\"\r\nrdevStatus.1=\"DISK_OK\"\r\n"
                           "DOCKER_IMAGE_FILE=\"/mnt/user/system/docker.img\"\r\n");
  cap.clear();
  // Returns 0 although three lines are skipped; each skip logs one info line naming the file and
  // key, and those variables keep their earlier values.
  EXPECT_EQ(read_settings_of_user(path.c_str()), 0);
  EXPECT_STREQ(get_var("DOCKER_ENABLED"), "yes");
  EXPECT_STREQ(get_var("DOCKER_IMAGE_FILE"), "/mnt/user/system/docker.img");
  EXPECT_STREQ(get_var("flashDevice"), "sda");
  EXPECT_STREQ(get_var("mdState"), "STOPPED");
  EXPECT_STREQ(get_var("rdevStatus.1"), "DISK_NP");
  std::vector<std::string> skipped;
  for (const char *key : {"flashDevice", "mdState", "rdevStatus.1"})
    skipped.push_back(path + ": " + key + ": set by the daemon only, line skipped");
  EXPECT_EQ(cap.at(LOG_INFO), skipped);
}

// Which slot takes which setting, with the array in 0..29, a pool in 30..31 and the boot
// device in 32.
TEST(SlotSettings, OnlyTheSlotsThatCarryASettingTakeIt) {
  // Sets the global slot layout for this test; the last line resets all four to 0.
  pool_first = 30;
  pool_count = 2;
  flash_first = 32;
  flash_count = 1;
  put_var("diskComment.30=pool");
  // diskComment.30 holds a value and diskComment.31 does not; the cases show a pool slot takes
  // diskComment only when that variable is present.
  put_var("diskComment.31");
  const std::pair<const char *, int> cases[] = {
      {"diskFsType.1", 1},       {"diskComment.28", 1},   {"diskIdSlot.0", 1},
      {"diskSpindownDelay.29", 1}, {"diskSpinupGroup.0", 1},
      {"diskFsType.0", 0},       {"diskComment.29", 0},   {"diskExport.0", 0},  // parity
      {"diskComment.30", 1},     {"diskComment.31", 0},  // what the pool's load put there
      {"diskFsType.32", 0},      {"diskComment.32", 0},   {"diskUUID.32", 0},  // the boot slot
      {"diskFsType.33", 0},      {"diskFsType.00", 0},    {"diskFsType.1x", 0},
      {"diskFsType.-1", 0},      {"diskFsType.", 0},      {"diskFsType.99999", 0},
      // not slot settings
      {"diskFsType", 1},         {"slotId.0", 1},         {"shareComment.32", 1},
      {"diskUUID.0", 1},         {"diskUUID.07", 1},      {"md_num_stripes", 1},
  };
  // The suffix must be a plain in-range slot number: "00", "1x", "-1", an empty suffix and 99999
  // are refused, while names outside the slot keys get 1.
  for (const auto &[name, taken] : cases) EXPECT_EQ(slot_carries_setting(name), taken) << name;
  pool_first = pool_count = flash_first = flash_count = 0;
}

TEST_F(SettingsFiles, StoredSettingIsWhatALoadWouldGiveAndChangesNoVariable) {
  std::string path = write("ident.cfg", "# Generated settings:\r\nNAME=\"Vault\"\r\nPORT=\"\"\r\n");
  std::string missing = file("nope.cfg");
  put_var("NAME=posted");
  struct {
    const std::string &path;
    const char *key, *value;
  } cases[] = {
      {path, "NAME", "Vault"}, {path, "PORT", ""},       // an empty value is a value
      {path, "COMMENT", ""},   {missing, "PORT", "80"},  // the defaults
      {path, "OTHER", ""},                               // neither in the file nor in the table
  };
  // Each case asks for one key: the file's value when present, even if empty; the table default
  // when the key or the whole file is absent; "" for a key in neither.
  for (const auto &c : cases)
    EXPECT_EQ(stored_setting(c.path.c_str(), small_table, c.key), c.value) << c.path << c.key;
  // The posted NAME is untouched, so stored_setting loads nothing into variables.
  EXPECT_STREQ(get_var("NAME"), "posted");
}

}  // namespace
