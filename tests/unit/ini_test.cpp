/*
 * These tests cover the writers of the state .ini files. update_ini_at replaces its target only
 * when the text changed and keeps the previous file on every failure, and each of the var, disks,
 * security, shares, users and devs writers emits a fixed set and order of keys. render runs a
 * writer into a memory stream. sections reduces the output to section names with their key names
 * in order, so the expectations compare structure rather than values. The SlotFiles fixture sets
 * every per-slot variable to its own name and index, so a value read from the wrong variable or
 * slot shows up in the text.
 */
#include "devices/inventory.h"
#include "state/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/query.h"
#include "devices/device.h"
#include "log_capture.h"
#include "state/var.h"
#include "temp_dir.h"
#include "util/holders.h"

namespace {

// The writer must return 0. The buffer belongs to the test once the stream is closed, and it is
// freed after its bytes have been copied into the string.
std::string render(ini_writer writer) {
  char *buf = nullptr;
  size_t len = 0;
  unique_file f(open_memstream(&buf, &len));
  EXPECT_EQ(writer(f.get()), 0);
  f.close();  // the text is in buf only after the close
  std::string out(buf, len);
  free(buf);
  return out;
}

// Sections in order, each with its key lines in order.
using section = std::pair<std::string, std::vector<std::string>>;
// A line starting with [" is a header, and its name is what lies between the quotes, e.g.
// ["disk1"] (9 characters) gives substr(2, 5) = disk1. Every other line adds its text before '='
// to the last header, so the text must begin with a header.
std::vector<section> sections(const std::string &text) {
  std::vector<section> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("[\"", 0) == 0)
      out.push_back({line.substr(2, line.size() - 4), {}});
    else
      out.back().second.push_back(line.substr(0, line.find('=')));
  }
  return out;
}

std::vector<std::string> split_words(const char *words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The writer returns -1 only when fprintf fails, which is how the full-medium case below makes the
// update fail.
int write_one(FILE *f) { return fprintf(f, "a=\"%s\"\n", get_var("a")) < 0 ? -1 : 0; }
// The writer leaves partial text in the new file before failing, so the test can show that the
// partial text never reaches the target.
int write_fails(FILE *f) {
  fputs("partial", f);
  return -1;
}
// The new file of `target` lands on a medium with no space left: "<target>.new" is made a
// link to /dev/full, which the writer opens and writes through.
void new_file_on_full_medium(const std::string &target) {
  // Writes through this link fail with ENOSPC (28), as the error checked below shows.
  ASSERT_EQ(symlink("/dev/full", (target + ".new").c_str()), 0);
}

TEST(UpdateIni, RenamesOnlyOnAChange) {
  log_capture cap;
  temp_dir d;
  std::string target = d.file("t.ini");
  put_var("a=1");
  // There is no t.ini yet, so this first call creates it.
  ASSERT_EQ(update_ini_at(d.path().c_str(), "t", write_one), 0);  // a missing target
  EXPECT_EQ(temp_dir::read(target), "a=\"1\"\n");
  struct stat before, after;
  ASSERT_EQ(stat(target.c_str(), &before), 0);

  // Debug lines for update_ini are turned on from here, so the unlink or rename of the new file is
  // logged and can be checked.
  init_debugging("update_ini");
  cap.clear();
  ASSERT_EQ(update_ini_at(d.path().c_str(), "t", write_one), 0);
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // Same text: the same inode and the same mtime show the target was not replaced; the new file
  // was unlinked instead.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_NE(access((target + ".new").c_str(), F_OK), 0);
  EXPECT_EQ(cap.at(LOG_DEBUG), std::vector<std::string>{"debug: update_ini: unlinking: " + target + ".new"});

  put_var("a=2");
  cap.clear();
  ASSERT_EQ(update_ini_at(d.path().c_str(), "t", write_one), 0);
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // A changed value goes in through a rename, which gives the target a new inode.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(temp_dir::read(target), "a=\"2\"\n");
  EXPECT_EQ(cap.at(LOG_DEBUG), std::vector<std::string>{"debug: update_ini: renaming: " + target + ".new"});
}

TEST(UpdateIni, FailuresKeepThePreviousFile) {
  log_capture cap;
  temp_dir d;
  put_var("a=1");
  ASSERT_EQ(update_ini_at(d.path().c_str(), "t", write_one), 0);
  put_var("a=2");
  EXPECT_EQ(update_ini_at(d.path().c_str(), "t", write_fails), -1);
  EXPECT_EQ(temp_dir::read(d.file("t.ini")), "a=\"1\"\n");
  EXPECT_NE(access(d.file("t.ini.new").c_str(), F_OK), 0);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find("update_ini"), std::string::npos);
  EXPECT_NE(cap.at(LOG_ERR)[0].find(": iwrite: " + d.file("t.ini.new")), std::string::npos);

  // a full medium: the text never reaches it
  cap.clear();
  new_file_on_full_medium(d.file("t.ini"));
  EXPECT_EQ(update_ini_at(d.path().c_str(), "t", write_one), -1);
  EXPECT_EQ(temp_dir::read(d.file("t.ini")), "a=\"1\"\n");
  EXPECT_NE(access(d.file("t.ini.new").c_str(), F_OK), 0);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find("No space left on device (28): write: " + d.file("t.ini.new")),
            std::string::npos);

  cap.clear();
  std::string missing = d.path() + "/no/such/dir";
  // The directory is missing, so fopen of the new file fails before any writer runs.
  EXPECT_EQ(update_ini_at(missing.c_str(), "t", write_one), -1);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  // The prefix "error: update_ini, " is 19 characters long. Whatever stands between it and the
  // next colon is copied from the message itself, so only the parts around it are checked exactly.
  EXPECT_EQ(cap.at(LOG_ERR)[0], "error: update_ini, " +
                                    cap.at(LOG_ERR)[0].substr(19, cap.at(LOG_ERR)[0].find(':', 19) - 19) +
                                    ": No such file or directory (2): fopen: " + missing + "/t.ini.new");
}

TEST(StateFiles, VarIniHasEveryKeyInOrderAndTheTokenLast) {
  put_var("version=6.12.0");
  put_var("MAX_ARRAYSZ=30");
  put_var("fsProgress=");
  // A variable that was never set prints as "(null)", while one set to empty prints "". The file
  // has 133 lines, and the CSRF token is always on the last one.
  std::string text = render(iwrite_var);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 133u);
  EXPECT_EQ(lines[0], "version=\"6.12.0\"");
  EXPECT_EQ(lines[1], "MAX_ARRAYSZ=\"30\"");
  EXPECT_EQ(lines[2], "MAX_CACHESZ=\"(null)\"");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fsProgress=\"\""), lines.end());
  EXPECT_EQ(lines[131], "reservedNames=\"(null)\"");
  EXPECT_EQ(lines[132], std::string("csrf_token=\"") + csrf_token() + "\"");
}

// A machine with 30 array slots of which SYS_ARRAY_SLOTS=4 are configured (parity, disk1,
// disk2, and the second parity), a two-slot pool "cache" and the flash slot.
class SlotFiles : public testing::Test {
 protected:
  // Slots 0 to 29 are array slots, 30 and 31 are the pool "cache", and 32 is flash, 33 in all.
  // Only SYS_ARRAY_SLOTS=4 of the array slots are configured. Every variable holds
  // "<name>.<index>", e.g. rdevName.1 for disk1's device.
  void SetUp() override {
    pool_first = 30;
    pool_count = 2;
    flash_first = 32;
    flash_count = 1;
    slot_count = 33;
    put_var("SYS_ARRAY_SLOTS=4");
    put_var("shareCount=0");
    const char *variables =
        "rdevName rdevId rdevTransport rdevSize rdevStatus rdevFormatString rdevRotational "
        "rdevDiscard rdevRemovable rdevSpundown rdevTemp rdevNumReads rdevNumWrites "
        "rdevNumErrors diskType diskColor diskSpindownDelay diskSpinupGroup diskId diskSize "
        "diskNameMapped diskLuksState diskFsStatus diskAutotrim diskCompression diskWarning "
        "diskCritical diskExportable diskComment diskFsColor diskFsSize diskFsFree diskFsUsed "
        "diskFsWidth diskFsGroups diskState diskSlots diskNumDevices diskSbNumDisks diskUUID "
        "diskShareEnabled diskShareFloor diskExport diskCaseSensitive diskSecurity diskReadList "
        "diskWriteList diskVolsizelimit diskExportNFS diskSecurityNFS diskHostListNFS diskFsJob "
        "diskFsJobPrcnt";
    for (int i = 0; i < slot_count; i++) {
      std::string ident = i == 0 ? "parity" : i == 29 ? "parity2" : "disk" + std::to_string(i);
      if (i == 30) ident = "cache";
      if (i == 31) ident = "cache2";
      if (i == 32) ident = "flash";
      put_var("diskIdent.%i=%s", i, ident.c_str());
      for (const auto &v : split_words(variables)) put_var("%s.%i=%s.%i", v.c_str(), i, v.c_str(), i);
    }
    // Only data disks, the first pool slot and flash get a file system type; the parity slots and
    // cache2 have none.
    for (int i = 1; i < 29; i++) put_var("diskFsType.%i=xfs", i);
    put_var("diskFsType.30=btrfs");
    put_var("diskFsProfile.30=raid1");
    put_var("diskFsProfile.31=raid1");  // a pool member that carries only the profile
    put_var("diskFsType.32=vfat");
    for (const char *k : {"flashExport", "flashSecurity", "flashReadList", "flashWriteList"})
      put_var("%s=%s", k, k);
  }
};

// Each key group below is added according to slot kind. Parity has no file system, so it gets only
// the common and array keys. Data disks add device, file system and usage keys. cache, the pool
// slot with a type, adds the pool and file-system pool keys. cache2 has only a profile, so it gets
// the pool keys without the file system ones. flash gets no array keys. The 26 unconfigured array
// slots get no section.
TEST_F(SlotFiles, DisksIniKeysFollowTheSlotKind) {
  const std::string always =
      "idx name device id transport size status format rotational discard removable spundown "
      "temp numReads numWrites numErrors type color";
  const std::string array = " spindownDelay spinupGroup idSb sizeSb";
  const std::string data = " deviceSb luksState";
  const std::string fs = " fsType fsStatus autotrim compression warning critical exportable comment";
  const std::string usage = " fsColor fsSize fsFree fsUsed";
  const std::string pool = " fsProfile fsWidth fsGroups state slots devices devicesSb";
  const std::string fs_pool = " uuid fsJob fsJobPrcnt shareEnabled shareFloor nameOrig";
  std::vector<section> expected = {
      {"parity", split_words((always + array).c_str())},
      {"disk1", split_words((always + array + data + fs + usage).c_str())},
      {"disk2", split_words((always + array + data + fs + usage).c_str())},
      {"parity2", split_words((always + array).c_str())},
      {"cache", split_words((always + array + data + fs + usage + pool + fs_pool).c_str())},
      {"cache2", split_words((always + array + data + usage + pool).c_str())},
      {"flash", split_words((always + fs + usage).c_str())},
  };
  std::string text = render(iwrite_disks);
  EXPECT_EQ(sections(text), expected);
  EXPECT_NE(text.find("[\"disk1\"]\nidx=\"1\"\nname=\"disk1\"\ndevice=\"rdevName.1\"\n"), std::string::npos);
  EXPECT_NE(text.find("nameOrig=\"cache\"\n"), std::string::npos);

  // While a stop waits for a volume, its section says who keeps it busy; the others do not.
  put_var("diskFsBusy.2=sleep (812)");
  text = render(iwrite_disks);
  expected[2].second.push_back("fsBusy");
  EXPECT_EQ(sections(text), expected);
  EXPECT_NE(text.find("fsBusy=\"sleep (812)\"\n"), std::string::npos);
  put_var("diskFsBusy.2");
}

TEST_F(SlotFiles, SecurityFilesListVolumesThenShares) {
  // Parity slots never appear in the security file. Flash lacks caseSensitive and volsizelimit.
  EXPECT_EQ(sections(render(iwrite_sec)),
            (std::vector<section>{
                {"disk1", split_words("export caseSensitive security readList writeList volsizelimit")},
                {"disk2", split_words("export caseSensitive security readList writeList volsizelimit")},
                {"cache", split_words("export caseSensitive security readList writeList volsizelimit")},
                {"flash", split_words("export security readList writeList")},
            }));
  put_var("shareCount=1");
  for (const char *v : {"shareName", "shareExport", "shareCaseSensitive", "shareSecurity",
                        "shareReadList", "shareWriteList", "shareVolsizelimit", "shareExportNFS",
                        "shareSecurityNFS", "shareHostListNFS"})
    put_var("%s.0=%s", v, v);
  // The NFS file has no flash section: its four sections are disk1, disk2, cache and then the
  // share.
  std::vector<section> nfs = sections(render(iwrite_sec_nfs));
  ASSERT_EQ(nfs.size(), 4u);
  EXPECT_EQ(nfs[2], (section{"cache", split_words("export security hostList")}));
  EXPECT_EQ(nfs[3], (section{"shareName", split_words("export security hostList")}));
  EXPECT_EQ(sections(render(iwrite_sec)).back().first, "shareName");
  // The combined text is found at the same spot as flash's header, so export and security directly
  // follow it.
  EXPECT_EQ(render(iwrite_sec).find("flash\"]\nexport=\"flashExport\"\nsecurity=\"flashSecurity\""),
            render(iwrite_sec).find("flash\"]"));
}

TEST_F(SlotFiles, MissingGuaranteedVariableEndsTheProcess) {
  put_var("rdevTemp.2");
  // EXPECT_EXIT runs the writer in a child process, so its exit(1) over the missing rdevTemp.2
  // ends only the child.
  EXPECT_EXIT(render(iwrite_disks), testing::ExitedWithCode(1), "");
}

TEST(StateFiles, SharesAndUsers) {
  put_var("shareCount=0");
  // With no shares, the writer emits nothing, not even a header.
  EXPECT_EQ(render(iwrite_shares), "");
  put_var("userCount=2");
  const char *names[] = {"root", "alice"};
  for (int i = 0; i < 2; i++) {
    put_var("userName.%i=%s", i, names[i]);
    put_var("userDesc.%i=Desc %s", i, names[i]);
    put_var("userPasswd.%i=%s", i, i ? "no" : "yes");
  }
  EXPECT_EQ(render(iwrite_users),
            "[\"root\"]\nidx=\"0\"\nname=\"root\"\ndesc=\"Desc root\"\npasswd=\"yes\"\n"
            "[\"alice\"]\nidx=\"1\"\nname=\"alice\"\ndesc=\"Desc alice\"\npasswd=\"no\"\n");
}

TEST(StateFiles, DevsIniListsPresentUnclaimedDevices) {
  devices.clear();
  device a;
  a.ident = "dev1";
  a.name = "sdc";
  a.transport = "ata";
  a.id = "WDC_WD40EFRX_WD-1234";
  a.sectors = 7814037168ull;
  a.sector_size = 512;
  a.rotational = 1;
  a.presence = device_present;
  a.reads = 100;
  a.reads_base = 40;
  a.writes = 7;
  // Copies of a, each changed in one way, check which devices the file skips: gone is no longer
  // present, and claimed has a claim on it.
  device gone = a, claimed = a, b = a;
  gone.ident = "dev9";
  gone.presence = device_free;
  claimed.ident = "disk1";
  claimed.claims = 1;
  b.ident = "dev2";
  b.name = "nvme0n1";
  b.temp_known = 1;
  b.temp = 38;
  b.spun_up = 0;
  devices = {a, gone, claimed, b};
  std::string text = render(iwrite_devs);
  // numReads is reads minus reads_base, 100 - 40 = 60. Because no temperature is known, temp is
  // "*".
  EXPECT_EQ(text.substr(0, text.find("[\"dev2\"]")),
            "[\"dev1\"]\nname=\"dev1\"\nid=\"WDC_WD40EFRX_WD-1234\"\ndevice=\"sdc\"\n"
            "transport=\"ata\"\nsectors=\"7814037168\"\nsector_size=\"512\"\nrotational=\"1\"\n"
            "discard=\"0\"\nremovable=\"0\"\nspundown=\"0\"\ntemp=\"*\"\nnumReads=\"60\"\n"
            "numWrites=\"7\"\n");
  EXPECT_NE(text.find("[\"dev2\"]\nname=\"dev2\"\n"), std::string::npos);
  // dev2 is not spun up, so it shows spundown="1", and its known temperature 38 is printed as is.
  EXPECT_NE(text.find("spundown=\"1\"\ntemp=\"38\"\n"), std::string::npos);
  // Only dev1 and dev2 remain; the free device and the claimed one are skipped.
  EXPECT_EQ(sections(text).size(), 2u);
}

}  // namespace
