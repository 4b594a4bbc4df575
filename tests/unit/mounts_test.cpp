// The mount table reader that start-up uses to take mounted volumes over (util/mounts.cpp).
#include "util/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

TEST(Mounts, TheLastMountAtAPathCountsWithTheKernelsEscapesUndone) {
  // The text is in /proc/mounts form: fields separated by spaces, a space inside a field written
  // as \040, and a last line with too few fields that must be skipped without ending the scan.
  const std::string table =
      "/dev/md1p1 /mnt/disk1 xfs rw,noatime 0 0\n"
      "/dev/sdd1 /mnt/cache btrfs rw 0 0\n"
      "tank /mnt/tank zfs rw 0 0\n"
      "tierfs /mnt/user fuse.tierfs rw 0 0\n"
      "/dev/sdg1 /mnt/my\\040pool xfs rw 0 0\n"
      "/dev/disk/by-label/a\\040b /mnt/labelled xfs rw 0 0\n"
      "tmpfs /mnt/disk1 tmpfs rw 0 0\n"  // mounted over the disk: that is what a path shows
      "broken line\n";
  struct {
    const char *dir, *type, *source;
  } cases[] = {{"/mnt/disk1", "tmpfs", "tmpfs"},
               {"/mnt/cache", "btrfs", "/dev/sdd1"},
               {"/mnt/tank", "zfs", "tank"},
               {"/mnt/user", "fuse.tierfs", "tierfs"},
               {"/mnt/my pool", "xfs", "/dev/sdg1"},
               {"/mnt/labelled", "xfs", "/dev/disk/by-label/a b"},
               {"/mnt/my\\040pool", "", ""},
               {"/mnt/user0", "", ""},
               {"/mnt", "", ""},
               {"/mnt/disk", "", ""}};
  for (const auto &c : cases) {
    EXPECT_EQ(mounted_type_in(table, c.dir), c.type) << c.dir;
    EXPECT_EQ(mounted_source_in(table, c.dir), c.source) << c.dir;
  }
}

// Reads the running system's own mount table rather than a fixed text.
TEST(Mounts, RootIsAlwaysMounted) { EXPECT_FALSE(mounted_type("/").empty()); }

TEST(Holders, APathIsUnderADirectoryOnlyAtAComponentBoundary) {
  struct {
    const char *path, *dir;
    bool under;
  } cases[] = {{"/mnt/disk1", "/mnt/disk1", true},
               {"/mnt/disk1/a/b", "/mnt/disk1", true},
               {"/mnt/disk1/x (deleted)", "/mnt/disk1", true},
               {"/mnt/disk10", "/mnt/disk1", false},
               {"/mnt/disk10/a", "/mnt/disk1", false},
               {"/mnt/disk", "/mnt/disk1", false},
               {"/mnt/user0/a", "/mnt/user", false},
               {"socket:[1234]", "/mnt/disk1", false},
               {"", "/mnt/disk1", false},
               {"/anything", "/", true}};
  for (const auto &c : cases) EXPECT_EQ(path_under(c.path, c.dir), c.under) << c.path << " " << c.dir;
}

bool has(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A process sitting in one directory and this one holding a file open in its neighbour
// whose name begins the same: each is found where it is, by name and pid, and nowhere else.
TEST(Holders, TheScanFindsWorkingDirectoriesAndOpenFilesWhereTheyAre) {
  temp_dir t;
  std::string one = t.file("disk1"), ten = t.file("disk10");
  ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ten.c_str(), 0755), 0);
  // The child writes to ready once it has changed directory, then blocks reading release until the
  // parent closes that pipe's write end and read returns 0.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    // A process names itself: a quote or a line end must not reach a state file.
    prctl(PR_SET_NAME, "sit\"in\n", 0, 0, 0);
    if (chdir(one.c_str()) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string held = t.write("disk10/open.txt", "held");
  // Opened after the fork, so only this process holds the file and the scan of disk10 should list
  // exactly one entry.
  int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::string sitter = "sit?in? (";
  sitter.append(std::to_string(child)).append(")");
  // Only the "(pid)" part of this process's entry is matched, since the test program's name is not
  // fixed here.
  std::string self = "(";
  self.append(std::to_string(getpid())).append(")");
  auto in_one = processes_using(one);
  auto in_ten = processes_using(ten);
  EXPECT_TRUE(has(in_one, sitter)) << testing::PrintToString(in_one);
  EXPECT_EQ(in_ten.size(), 1u) << testing::PrintToString(in_ten);
  // disk10 lists this process and disk1 does not, although "disk1" is a prefix of "disk10".
  for (const auto &p : in_ten) EXPECT_NE(p.find(self), std::string::npos) << p;
  for (const auto &p : in_one) EXPECT_EQ(p.find(self), std::string::npos) << p;
  // The parent temporary directory also lists the child, because the child's working directory
  // lies below it.
  EXPECT_TRUE(has(processes_using(t.path()), sitter));

  close(fd);
  close(release[1]);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // After the file is closed and the child is reaped, neither directory has any holder left.
  EXPECT_TRUE(processes_using(one).empty());
  EXPECT_TRUE(processes_using(ten).empty());
  close(ready[0]);
}

}  // namespace
