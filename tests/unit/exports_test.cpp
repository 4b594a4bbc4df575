/*
 * Checks the text the export code writes for Samba, NFS and Avahi, along with the user-list,
 * user-name and host-name helpers it relies on. Each test sets state with put_var and then calls a
 * generator. The generator writes into a memory stream through render, and the test compares the
 * whole string or searches it. The fixture sets up a started array with disks, pools, the flash
 * device and one share. It saves the slot-layout globals when it is built and puts them back when
 * it is destroyed.
 */
#include "shares/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "shares/services.h"
#include "shares/users.h"
#include "state/var.h"
#include "util/holders.h"

namespace {

// Captures everything write prints to a FILE as a string, using an open_memstream buffer that
// grows as needed; the buffer is malloc'd by the stream, so it is released with free.
std::string render(const std::function<void(FILE *)> &write) {
  char *buf = nullptr;
  size_t len = 0;
  unique_file f(open_memstream(&buf, &len));
  write(f.get());
  // open_memstream sets buf and len only when the stream is flushed or closed, so the stream must
  // be closed before they are read; reading them earlier could give a stale or null buffer.
  f.close();
  std::string out(buf, len);
  free(buf);
  return out;
}

// One list_share_smb call per row. The fields go in as its arguments, and expected_tail is
// compared after the fixed path, comment and browseable head.
struct smb_case {
  const char *what;
  const char *fruit_enabled;
  const char *volsize;  // nullptr: no size limit argument
  const char *security;
  const char *read, *write, *case_sensitive;
  const char *expected_tail;  // what follows the four head lines
};

// Each line break or tab in a list becomes a space, so "bob\n\tpath" gives "bob  path" on the same
// line. Trailing backslashes and blanks are dropped. A private share with no reader and no writer
// gets "invalid users = @users". The size line appears only when fruit is on and volsize is
// non-empty ("500" becomes "500M").
const smb_case smb_cases[] = {
    {"a private share with a read list", "no", nullptr, "private", "bob", "", "auto",
     "\t# Private\n\twriteable = no\n\tread list = bob\n\twrite list = \n\tvalid users = bob \n"
     "\tcase sensitive = auto\n\tpreserve case = yes\n\tshort preserve case = yes\n"},
    {"a private share with both lists empty keeps every user out", "no", nullptr, "private", "", "",
     "other",
     "\t# Private\n\twriteable = no\n\tread list = \n\twrite list = \n"
     "\tinvalid users = @users\n"},
    {"a public share", "no", nullptr, "public", "", "", "yes",
     "\t# Public\n\tpublic = yes\n\twriteable = yes\n"
     "\tcase sensitive = yes\n\tpreserve case = yes\n\tshort preserve case = yes\n"},
    {"a secure share", "no", nullptr, "secure", "", "alice", "forced",
     "\t# Secure\n\tpublic = yes\n\twriteable = no\n\twrite list = alice\n"
     "\tcase sensitive = yes\n\tpreserve case = no\n\tshort preserve case = no\n"
     "\tdefault case = lower\n"},
    {"a time-machine volume without a size limit gets the fruit lines", "yes", "", "other", "", "",
     "none",
     "\tvfs objects = catia fruit\n\tfruit:metadata = stream\n\tfruit:time machine = yes\n"},
    {"a time-machine volume with a size limit gets its maximum", "yes", "500", nullptr, "", "",
     "none",
     "\tvfs objects = catia fruit\n\tfruit:metadata = stream\n\tfruit:time machine = yes\n"
     "\tfruit:time machine max size = 500M\n"},
    {"fruit off writes no time-machine lines", "no", "500", nullptr, "", "", "none", ""},
    {"a line break in a list adds no setting", "no", nullptr, "private", "bob\n\tpath = /etc", "",
     "none",
     "\t# Private\n\twriteable = no\n\tread list = bob  path = /etc\n\twrite list = \n"
     "\tvalid users = bob  path = /etc \n"},
    {"a list ending in a backslash continues no line", "no", nullptr, "private", "alice", "bob\\ ",
     "none",
     "\t# Private\n\twriteable = no\n\tread list = alice\n\twrite list = bob\n"
     "\tvalid users = alice bob\n"},
};

TEST(Exports, SmbSectionsBySecurityCaseAndFruit) {
  for (const smb_case &c : smb_cases) {
    SCOPED_TRACE(c.what);
    // list_share_smb reads enableFruit from state, so every row sets it before rendering.
    put_var("enableFruit=%s", c.fruit_enabled);
    std::string text = render([&](FILE *f) {
      // A return of 1 means the section was written.
      EXPECT_EQ(list_share_smb(f, "/mnt/user/media", "media", "Films", "yes", c.volsize, c.security,
                               c.read, c.write, c.case_sensitive, "\tvfs objects = catia fruit\n",
                               nullptr),
                1);
    });
    EXPECT_EQ(text, std::string("[media]\n\tpath = /mnt/user/media\n\tcomment = Films\n"
                                "\tbrowseable = yes\n") +
                        c.expected_tail);
  }
}

// Each of the comment's \n, \t and \r becomes a space, so "force user = root" stays inside the
// comment line and is not a setting. The last argument is copied after every other line without
// change.
TEST(Exports, CommentWithLineBreakStaysOneLineAndExtraTextFollows) {
  put_var("enableFruit=no");
  std::string text = render([](FILE *f) {
    list_share_smb(f, "/boot", "flash", "x\n\tforce user = root\r", "no", nullptr, nullptr, "", "",
                   "auto", nullptr, "\twriteable = yes\n");
  });
  EXPECT_EQ(text,
            "[flash]\n\tpath = /boot\n\tcomment = x  force user = root \n\tbrowseable = no\n"
            "\tcase sensitive = auto\n\tpreserve case = yes\n\tshort preserve case = yes\n"
            "\twriteable = yes\n");
}

// written is add_nfs_export's return value: 1 when it wrote an export line, 0 when it wrote none.
struct nfs_case {
  const char *security, *hosts;
  int written;
  const char *expected;
};

TEST(Exports, NfsLinesByNfsSecurity) {
  const nfs_case cases[] = {
      {"public", "", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check "
       "*(rw,sec=sys,insecure,anongid=100,anonuid=99,all_squash)\n"},
      {"secure", "", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check "
       "*(ro,sec=sys,insecure,anongid=100,anonuid=99,all_squash)\n"},
      {"private", "10.0.0.0/8(rw) host1(ro)", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check 10.0.0.0/8(rw) host1(ro)\n"},
      // no client would mean every client
      {"private", "", 0, ""},
      {"private", " \n ", 0, ""},
      {"private", "host1(ro)\n\"/\" *(rw)", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check host1(ro) \"/\" *(rw)\n"},
      {"private", "a'b;$(reboot)", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check a'b;$(reboot)\n"},
      // a trailing backslash would take the next export's line (and its clients) in
      {"private", "host1(rw)\\", 1, "\"/mnt/disk1\" -fsid=100,async,no_subtree_check host1(rw)\n"},
      {"private", "host1(rw) \\\\ \\\n", 1,
       "\"/mnt/disk1\" -fsid=100,async,no_subtree_check host1(rw)\n"},
      {"private", "\\", 0, ""},  // nothing left: no client
      {"private", "a\\b", 1, "\"/mnt/disk1\" -fsid=100,async,no_subtree_check a\\b\n"},
  };
  for (const nfs_case &c : cases) {
    SCOPED_TRACE(c.hosts);
    // Starting at -1 makes the check fail if the lambda never ran.
    int written = -1;
    std::string text = render(
        [&](FILE *f) { written = add_nfs_export(f, "/mnt/disk1", c.security, c.hosts, 100); });
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Exports, SectionThatCannotBeWrittenIsSkippedAndLogged) {
  put_var("enableFruit=no");
  // Every write to /dev/full fails with ENOSPC, so the section cannot be written. In "we", the "e"
  // is glibc's close-on-exec flag.
  unique_file full(fopen("/dev/full", "we"));
  ASSERT_TRUE(full);
  log_capture log;
  // 0 means the section was skipped, and the test expects exactly one error line that names the
  // section and gives the errno text.
  EXPECT_EQ(list_share_smb(full.get(), "/mnt/user/media", "media", "", "yes", nullptr, "public", "",
                           "", "auto", nullptr, nullptr),
            0);
  ASSERT_EQ(log.at(LOG_ERR).size(), 1u);
  EXPECT_NE(log.at(LOG_ERR)[0].find("No space left on device (28): write: [media] skipped"),
            std::string::npos)
      << log.at(LOG_ERR)[0];
}

TEST(Exports, AvahiServiceNamesTheServerAndModel) {
  // put_var formats like printf, so "%%h" stores "%h", which reaches the name element that has
  // replace-wildcards set.
  put_var("shareAvahiSMBName=%%h");
  put_var("shareAvahiSMBModel=Xserve\n<evil/>");
  std::string text = render([](FILE *f) { write_avahi_smb_service_to(f); });
  EXPECT_NE(text.find(" <name replace-wildcards='yes'>%h</name>\n"), std::string::npos);
  // The model's line break becomes a space and its angle brackets become entities, so it stays
  // inside one txt-record element. The count of 15 newlines checks that no line was added.
  EXPECT_NE(text.find("  <txt-record>model=Xserve &lt;evil/&gt;</txt-record>\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
}

TEST(Exports, UserListsFromPostedAccess) {
  put_var("userCount=4");
  const char *names[] = {"root", "alice", "bob", "carol"};
  const char *access[] = {"read-write", "read-only", "no-access", "read-only"};
  for (int i = 0; i < 4; i++) {
    put_var("userName.%i=%s", i, names[i]);
    put_var("userAccess.%i=%s", i, access[i]);
  }
  // Names whose userAccess equals the argument exactly are joined with commas in index order. A
  // level that no user has gives an empty string.
  EXPECT_EQ(malloc_user_list("read-only"), "alice,carol");
  EXPECT_EQ(malloc_user_list("read-write"), "root");
  EXPECT_EQ(malloc_user_list("other"), "");
}

// Only whole comma-separated entries are removed ("bobby" stays). Every copy is removed and
// counted, and the remaining entries keep their order.
TEST(Users, RemoveFromListKeepsTheOthersInOrder) {
  struct {
    const char *list, *after;
    int removed;
  } cases[] = {
      {"alice,bob,carol", "alice,carol", 1},
      {"bob", "", 1},
      {"alice,bob", "alice", 1},
      {"bob,alice", "alice", 1},
      {"bobby,alice", "bobby,alice", 0},
      {"bob,bob,carol", "carol", 2},
      {"", "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    std::string list = c.list;
    EXPECT_EQ(remove_from_list(list, "bob"), c.removed);
    EXPECT_EQ(list, c.after);
  }
}

// Names of 1 to 40 characters made of lowercase letters, digits, "-" and "_" are accepted.
// Uppercase, dots, blanks, ";" and a leading dash such as "-h" are refused.
TEST(Users, ValidUserNames) {
  std::string longest(40, 'a'), long_name(41, 'a');
  for (const char *ok : {"backup-2_x", "a", "bob", longest.c_str()})
    EXPECT_TRUE(valid_user_name(ok)) << ok;
  for (const char *bad :
       {"", "Bob", "bob.smith", "bob smith", "bob;rm", long_name.c_str(), "-h", "--help"})
    EXPECT_FALSE(valid_user_name(bad)) << bad;
}

TEST(Services, HostNameFromServerName) {
  // Each character other than a letter, digit, "." or "-" becomes "-", and case is kept.
  EXPECT_EQ(host_name_of("my server!"), "my-server-");
  EXPECT_EQ(host_name_of("Tower.lan-2"), "Tower.lan-2");
  EXPECT_EQ(host_name_of("a'b$(x)"), "a-b--x-");
}

TEST(Services, HostFormatTellsHowTheBrowserCame) {
  put_var("NGINX_LANNAME=Tower");
  put_var("NGINX_LANMDNS=tower.local");
  // The expected codes are 0 for loopback, 1 for a bare address equal to the server's own, 2 for
  // NGINX_LANNAME, 3 for NGINX_LANMDNS compared case-insensitively, and 4 for any other name.
  EXPECT_EQ(host_format("localhost", "127.0.0.1"), 0);
  EXPECT_EQ(host_format("localhost", "::1"), 0);
  EXPECT_EQ(host_format("192.168.1.5", "192.168.1.5"), 1);
  EXPECT_EQ(host_format("tower", "192.168.1.5"), 2);
  EXPECT_EQ(host_format("TOWER.LOCAL", "192.168.1.5"), 3);
  EXPECT_EQ(host_format("abc.zarvo.net", "192.168.1.5"), 4);
}

}  // namespace

namespace {

// A started array with two mounted data disks (disk2 inside the user shares), two pool
// slots, the boot flash, and one user share exported over SMB and NFS.
struct exports_fixture : ::testing::Test {
  // The member initializer runs before the constructor body, so the values saved are the ones from
  // before the fixture changed them.
  int saved[5] = {slot_count, pool_first, pool_count, flash_first, flash_count};
  exports_fixture() {
    pool_first = 30;
    pool_count = 2;
    flash_first = 32;
    flash_count = 1;
    // Slots run from 0 to 32: pools in 30 and 31 and the flash in 32, with data disks 1 and 2 set
    // up below.
    slot_count = 33;
    put_var("mdState=STARTED");
    put_var("enableFruit=no");
    put_var("flashExport=e");
    put_var("flashSecurity=public");
    put_var("diskIdent.32=flash");
    put_var("diskComment.32=boot device");
    for (int slot : {1, 2}) {
      put_var("diskIdent.%i=disk%i", slot, slot);
      put_var("diskFsType.%i=xfs", slot);
      put_var("diskFsStatus.%i=Mounted", slot);
      put_var("diskExport.%i=e", slot);
      put_var("diskSecurity.%i=public", slot);
      put_var("diskCaseSensitive.%i=auto", slot);
      put_var("diskExportNFS.%i=-", slot);
    }
    // Stores 5, with bits 0 and 2 set.
    put_var("tierfs_mask=%d", 1 << 2 | 1);
    put_var("shareCount=1");
    put_var("shareName.0=media");
    put_var("shareExport.0=e");
    put_var("shareSecurity.0=private");
    put_var("shareReadList.0=bob");
    put_var("shareExportNFS.0=e");
    put_var("shareSecurityNFS.0=secure");
    put_var("shareExportNFSFsid.0=105");
  }
  ~exports_fixture() override {
    slot_count = saved[0];
    pool_first = saved[1];
    pool_count = saved[2];
    flash_first = saved[3];
    flash_count = saved[4];
  }
  // The SMB section names and the NFS text generated.
  std::pair<std::string, std::string> generate(int smb, int ads) {
    std::string nfs_text;
    std::string smb_text = render([&](FILE *smb_f) {
      // The render calls are nested so that both streams are open for the single
      // generate_shares_to call. The inner NFS stream is closed before the outer SMB stream.
      nfs_text = render([&](FILE *nfs_f) { generate_shares_to(smb_f, nfs_f, smb, ads); });
    });
    std::string names, line;
    std::istringstream in(smb_text);
    while (std::getline(in, line)) {
      if (line.empty() || line[0] != '[') continue;
      if (!names.empty()) names += ',';
      names += line.substr(1, line.size() - 2);
    }
    return {names, nfs_text};
  }
};

// With auto, disk1 gets its own section but disk2, which the user shares reach, does not. Yes
// exports both disks and no exports neither. generate_shares_to records each result in
// diskExportable.N and counts the sections in shareSMBCount.
TEST_F(exports_fixture, ShareDiskDecidesWhichVolumesAreExportedByThemselves) {
  struct {
    const char *share_disk, *sections, *exportable1, *exportable2;
  } cases[] = {
      {"auto", "flash,disk1,media", "yes", "no"},  // disk2 is reached through user shares
      {"yes", "flash,disk1,disk2,media", "yes", "yes"},
      {"no", "flash,media", "no", "no"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.share_disk);
    put_var("shareDisk=%s", c.share_disk);
    auto [sections, nfs] = generate(1, 0);
    EXPECT_EQ(sections, c.sections);
    EXPECT_STREQ(get_var("diskExportable.1"), c.exportable1);
    EXPECT_STREQ(get_var("diskExportable.2"), c.exportable2);
    EXPECT_EQ(nfs,
              "\"/mnt/user/media\" -fsid=105,async,no_subtree_check "
              "*(ro,sec=sys,insecure,anongid=100,anonuid=99,all_squash)\n");
    EXPECT_EQ(get_var_int("shareNFSCount"), 1);
    EXPECT_EQ(get_var_int("shareSMBCount"),
              static_cast<int>(std::count(sections.begin(), sections.end(), ',')) + 1);
  }
}

TEST_F(exports_fixture, DomainModeWritesNoAccessLines) {
  put_var("shareDisk=auto");
  // A null NFS stream is passed here, and the SMB text is still expected to be written.
  std::string text = render([](FILE *f) { generate_shares_to(f, nullptr, 0, 1); });
  EXPECT_NE(text.find("[media]\n\tpath = /mnt/user/media\n\tcomment = \n\tbrowseable = yes\n"
                      "\twriteable = yes\n"),
            std::string::npos);
  EXPECT_NE(text.find("\twriteable = yes\n\tmsdfs root = yes\n"), std::string::npos);
  // In domain mode the private share still gets "writeable = yes" and no valid-users lines.
  EXPECT_EQ(text.find("valid users"), std::string::npos);
  // rfind with position 0 only tests whether the text starts with the flash section.
  EXPECT_EQ(text.rfind("[flash]\n\tpath = /boot\n", 0), 0u);  // the boot device as ever
}

TEST_F(exports_fixture, StoppedArrayExportsTheBootDeviceOnly) {
  // With the array stopped, only the boot device is exported and nothing goes to NFS.
  put_var("mdState=STOPPED");
  auto [sections, nfs] = generate(1, 0);
  EXPECT_EQ(sections, "flash");
  EXPECT_EQ(nfs, "");
}

}  // namespace
