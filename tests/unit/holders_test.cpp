// The owning holders, the lock scopes, the send loop and the atomic file writer (util/).
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "util/atomic_file.h"
#include "util/holders.h"
#include "util/io.h"
#include "util/lock.h"
#include "util/stream.h"

namespace {

// The descriptor number is only inspected, never used: F_GETFD fails with -1 once nothing is open
// under that number, so the tests can tell whether a holder closed it.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A move leaves the source holder empty and testing false while the target keeps the same number,
// and only the end of the target's scope closes the descriptor.
TEST(UniqueFd, ClosesOnScopeEndAndMovesOwnership) {
  int raw;
  {
    unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

// release gives up ownership without closing, so the raw number must be adopted again to be
// closed; close then returns 0, and a second close on the now empty holder returns 0 as well
// rather than failing.
TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = a.release();
  EXPECT_FALSE(a);
  EXPECT_TRUE(is_open(raw));
  unique_fd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(again.close(), 0);  // an empty holder
}

// take_fd leaves -1 in the shared slot, so a second take from that slot yields an empty holder
// instead of a second owner of the same descriptor.
TEST(UniqueFd, TakeFdLeavesMinusOneInTheSlot) {
  std::atomic<int> slot{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  int raw = slot;
  unique_fd taken = take_fd(slot);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(taken.get(), raw);
  EXPECT_FALSE(take_fd(slot));
}

TEST(UniqueFd, PipeEndsAndSendLoop) {
  unique_fd r, w;
  ASSERT_TRUE(make_pipe(r, w));
  EXPECT_EQ(write_all(w.get(), "hello", 5), 5);
  // A zero-length write returns 0, not an error.
  EXPECT_EQ(write_all(w.get(), "", 0), 0);
  w.reset();
  char buf[8] = {};
  EXPECT_EQ(read(r.get(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST(UniqueFd, SendfileAllSendsTheWholeFile) {
  temp_dir d;
  std::string path = d.write("f", "0123456789");
  unique_fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  unique_fd a(sv[0]), b(sv[1]);
  // The second call starts where the first one stopped, at the end of the ten-byte file, so it
  // sends nothing and returns 0 rather than the one byte it was asked for.
  EXPECT_EQ(sendfile_all(a.get(), in.get(), 10), 10);
  char buf[16] = {};
  EXPECT_EQ(read(b.get(), buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(sendfile_all(a.get(), in.get(), 1), 0);  // the file ended early
}

TEST(UniqueFile, CloseReportsAndEmptyHolderIsFalse) {
  temp_dir d;
  // The "e" in the mode opens the file close-on-exec, matching O_CLOEXEC elsewhere.
  unique_file f(fopen(d.file("x").c_str(), "we"));
  ASSERT_TRUE(f);
  fputs("x", f.get());
  // close reports the fclose result and empties the holder, and the byte is on disk once it
  // returns.
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f);
  EXPECT_EQ(temp_dir::read(d.file("x")), "x");
  unique_dir dir(opendir(d.path().c_str()));
  EXPECT_TRUE(dir);
  EXPECT_FALSE(unique_dir(opendir(d.file("missing").c_str())));
}

TEST(UniqueStream, ClosesWithTheCommandsStatus) {
  // With exec, bash replaces the shell, so the status that close returns is the script's own exit
  // code 3.
  unique_stream s(stream_open("exec bash -c 'echo one; exit 3'"));
  ASSERT_TRUE(s);
  ASSERT_GE(stream_getline(s.get()), 0);
  EXPECT_STREQ(s->line, "one");
  EXPECT_EQ(s.close(), 3);
  EXPECT_FALSE(s);
}

TEST(LockScopes, HoldAndRelease) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  {
    locked_scope guard(m);
    EXPECT_TRUE(guard.locked());
    // The mutex is a default one, so even a trylock from the same thread sees EBUSY while the
    // guard holds it.
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    {
      unlocked_scope waiting(m);
      ASSERT_EQ(pthread_mutex_trylock(&m), 0);
      pthread_mutex_unlock(&m);
    }
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);  // held again
  }
  ASSERT_EQ(pthread_mutex_trylock(&m), 0);
  pthread_mutex_unlock(&m);
}

// Unlocking an error-checking mutex that is not held fails with EPERM, which is the "(1)" in the
// message. The log line starts with the name of the enclosing function, which is TestBody here.
TEST(LockScopes, FailuresAreLoggedForTheCaller) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the deliberate unlock of an unheld mutex";
#endif
  // An error-checking mutex not held: the release fails and is logged for the caller.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t checked;
  pthread_mutex_init(&checked, &attr);
  log_capture cap;
  { unlocked_scope waiting(checked); }
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_EQ(cap.at(LOG_ERR)[0].rfind("error: TestBody, ", 0), 0u) << cap.at(LOG_ERR)[0];
  EXPECT_NE(cap.at(LOG_ERR)[0].find("(1): pthread_mutex_unlock"), std::string::npos);
  // At its end, the scope locks the mutex again, so the mutex is held here and must be unlocked
  // before it is destroyed.
  pthread_mutex_unlock(&checked);
  pthread_mutex_destroy(&checked);
  pthread_mutexattr_destroy(&attr);
}

// The writer fills "<path>.new" and commit renames it over the target; a successful commit logs
// nothing.
TEST(AtomicFile, CommitReplacesAndLeavesNoNewFile) {
  log_capture cap;
  temp_dir d;
  std::string path = d.write("f", "old");
  {
    atomic_file out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    EXPECT_EQ(out.temp_path(), path + ".new");
    fputs("new", out.file());
    ASSERT_EQ(out.commit("test"), 0);
  }
  EXPECT_EQ(temp_dir::read(path), "new");
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  EXPECT_TRUE(cap.all().empty());
}

// Destroying the writer without a commit removes the half-written new file and leaves the old
// content untouched.
TEST(AtomicFile, AbandonedWriterRemovesItsNewFile) {
  temp_dir d;
  std::string path = d.write("f", "old");
  {
    atomic_file out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    fputs("half", out.file());
  }
  EXPECT_EQ(temp_dir::read(path), "old");
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
}

// A failed rename is logged once under the caller name given to commit, the error line names both
// paths, and the new file is still removed.
TEST(AtomicFile, FailedRenameRemovesItsNewFile) {
  log_capture cap;
  temp_dir d;
  std::string path = d.file("dir");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/x").c_str(), 0755), 0);  // a rename over a non-empty directory fails
  {
    atomic_file out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    EXPECT_LT(out.commit("caller"), 0);
  }
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  ASSERT_EQ(cap.at(LOG_ERR).size(), 1u);
  EXPECT_EQ(cap.at(LOG_ERR)[0].rfind("error: caller, ", 0), 0u);
  EXPECT_NE(cap.at(LOG_ERR)[0].find(": rename: " + path + ".new " + path), std::string::npos);
}

// Equal content means no rename at all: the inode stays the same. same_content is true for a file
// against itself and false when one side is missing.
TEST(AtomicFile, OnlyWhenChangedKeepsAnUnchangedFile) {
  temp_dir d;
  std::string path = d.write("f", "same");
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    atomic_file out;
    ASSERT_EQ(out.open(path.c_str()), 0);
    fputs("same", out.file());
    ASSERT_EQ(out.commit("test", atomic_file::only_when_changed), 0);
  }
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  EXPECT_TRUE(same_content(path.c_str(), path.c_str()));
  EXPECT_FALSE(same_content(path.c_str(), d.file("missing").c_str()));
}

// Open failures come back as a negative errno, here -ENOENT for the missing directory, with no
// file and no log line.
TEST(AtomicFile, OpenFailureIsReturnedNotLogged) {
  log_capture cap;
  atomic_file out;
  EXPECT_EQ(out.open("/nonexistent-dir/f"), -ENOENT);
  EXPECT_EQ(out.file(), nullptr);
  EXPECT_TRUE(cap.all().empty());
}

}  // namespace
