// The atomic writer on a medium that fails: the old file stays and no "<path>.new" is left.
#include "util/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "log_capture.h"
#include "temp_dir.h"
#include "util/holders.h"

namespace {

// Points the writer's stream at /dev/full, a medium with no space left; returns its own
// file, to point it back.
unique_fd to_full_medium(FILE *f) {
  unique_fd own(dup(fileno(f)));
  unique_fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(own && full);
  EXPECT_EQ(dup2(full.get(), fileno(f)), fileno(f));
  return own;
}

TEST(AtomicFile, FullMediumKeepsTheOldFile) {
  log_capture cap;
  temp_dir d;
  std::string path = d.write("f", "old");
  {
    atomic_file out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    to_full_medium(out.file());
    fputs("new", out.file());
    EXPECT_EQ(out.commit("caller"), -ENOSPC);
  }
  EXPECT_EQ(temp_dir::read(path), "old");
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find(": write: " + path + ".new"), std::string::npos);
}

// A write that failed earlier leaves only the stream's error flag: by the commit, errno
// may say nothing (it was cleared or overwritten since). The commit still fails.
TEST(AtomicFile, EarlierFailedWriteFailsTheCommitWhateverErrno) {
  log_capture cap;
  temp_dir d;
  std::string path = d.write("f", "old");
  for (auto rule : {atomic_file::always_replace, atomic_file::only_when_changed}) {
    {
      atomic_file out;
      ASSERT_EQ(out.open(path.c_str()), 0);
      unique_fd own = to_full_medium(out.file());
      fputs("new", out.file());
      EXPECT_NE(fflush(out.file()), 0);
      dup2(own.get(), fileno(out.file()));
      ASSERT_TRUE(ferror(out.file()));
      errno = 0;
      EXPECT_EQ(out.commit("caller", rule), -EIO);
    }
    EXPECT_EQ(temp_dir::read(path), "old");
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  }
}

// file_holds decides whether a state file is rewritten: only the very same bytes count.
TEST(FileHolds, OnlyTheSameBytesMatch) {
  temp_dir d;
  std::string big(40000, 'x');  // longer than one read
  big[39999] = 'y';
  std::string path = d.write("f", big);
  std::string empty = d.write("e", "");
  ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
  std::string differs_first = big, differs_last = big, shorter = big.substr(0, 39999), longer = big;
  differs_first[0] = 'y';
  differs_last[39999] = 'x';
  longer.push_back('z');
  struct holds_case {
    const char *what;
    std::string path, text;
    bool holds;
  } cases[] = {
      {"the same bytes", path, big, true},
      {"the last byte differs", path, differs_last, false},
      {"the first byte differs", path, differs_first, false},
      {"text shorter", path, shorter, false},
      {"text longer", path, longer, false},
      {"empty file, empty text", empty, "", true},
      {"empty file, some text", empty, "a", false},
      {"missing file, empty text", d.file("missing"), "", false},
      {"a directory", d.file("dir"), "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_holds(c.path.c_str(), c.text.data(), c.text.size()), c.holds) << c.what;
}

}  // namespace
