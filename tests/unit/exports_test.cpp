#include "shares/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "shares/services.h"
#include "shares/users.h"
#include "state/var.h"
#include "util/holders.h"

namespace {

std::string render(const std::function<void(FILE *)> &write) {
  char *buf = nullptr;
  size_t len = 0;
  unique_file f(open_memstream(&buf, &len));
  write(f.get());
  f.close();
  std::string out(buf, len);
  free(buf);
  return out;
}

struct smb_case {
  const char *what;
  const char *fruit_enabled;
  const char *volsize;  // nullptr: no size limit argument
  const char *security;
  const char *read, *write, *case_sensitive;
  const char *expected_tail;  // what follows the four head lines
};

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
};

TEST(Exports, SmbSectionsBySecurityCaseAndFruit) {
  for (const smb_case &c : smb_cases) {
    SCOPED_TRACE(c.what);
    put_var("enableFruit=%s", c.fruit_enabled);
    std::string text = render([&](FILE *f) {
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
  };
  for (const nfs_case &c : cases) {
    SCOPED_TRACE(c.hosts);
    int written = -1;
    std::string text = render(
        [&](FILE *f) { written = add_nfs_export(f, "/mnt/disk1", c.security, c.hosts, 100); });
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Exports, AvahiServiceNamesTheServerAndModel) {
  put_var("shareAvahiSMBName=%%h");
  put_var("shareAvahiSMBModel=Xserve\n<evil/>");
  std::string text = render([](FILE *f) { write_avahi_smb_service_to(f); });
  EXPECT_NE(text.find(" <name replace-wildcards='yes'>%h</name>\n"), std::string::npos);
  EXPECT_NE(text.find("  <txt-record>model=Xserve <evil/></txt-record>\n"), std::string::npos);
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
  EXPECT_EQ(malloc_user_list("read-only"), "alice,carol");
  EXPECT_EQ(malloc_user_list("read-write"), "root");
  EXPECT_EQ(malloc_user_list("other"), "");
}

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

TEST(Users, ValidUserNames) {
  std::string longest(40, 'a'), long_name(41, 'a');
  for (const char *ok : {"backup-2_x", "a", "bob", longest.c_str()})
    EXPECT_TRUE(valid_user_name(ok)) << ok;
  for (const char *bad : {"", "Bob", "bob.smith", "bob smith", "bob;rm", long_name.c_str()})
    EXPECT_FALSE(valid_user_name(bad)) << bad;
}

TEST(Services, HostNameFromServerName) {
  EXPECT_EQ(host_name_of("my server!"), "my-server-");
  EXPECT_EQ(host_name_of("Tower.lan-2"), "Tower.lan-2");
  EXPECT_EQ(host_name_of("a'b$(x)"), "a-b--x-");
}

TEST(Services, HostFormatTellsHowTheBrowserCame) {
  put_var("NGINX_LANNAME=Tower");
  put_var("NGINX_LANMDNS=tower.local");
  EXPECT_EQ(host_format("localhost", "127.0.0.1"), 0);
  EXPECT_EQ(host_format("localhost", "::1"), 0);
  EXPECT_EQ(host_format("192.168.1.5", "192.168.1.5"), 1);
  EXPECT_EQ(host_format("tower", "192.168.1.5"), 2);
  EXPECT_EQ(host_format("TOWER.LOCAL", "192.168.1.5"), 3);
  EXPECT_EQ(host_format("abc.zarvo.net", "192.168.1.5"), 4);
}

}  // namespace
