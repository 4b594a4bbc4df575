// The pid file lock that keeps a second daemon from starting (daemon/pidfile.cpp).
#include "daemon/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"

namespace {

// This test program's own name: it plays the daemon.
std::string own_name() {
  std::string name = temp_dir::read("/proc/self/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PidFile, ASecondLockIsRefusedWithTheHoldersPidAndAStaleFileIsTakenOver) {
  temp_dir dir;
  std::string path = dir.write("orvand.pid", "999999\n");  // a dead daemon's file
  chmod(path.c_str(), 0644);                               // as an older daemon left it
  std::string me = own_name();
  pid_t holder = -1;
  int first = lock_pid_file(path.c_str(), &holder, me.c_str());
  ASSERT_GE(first, 0) << "a file nobody locks is taken over whatever pid it names";
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(mode_of(path), 0600u) << "anybody who may open it may lock it";
  ASSERT_EQ(write_pid_file(first, getpid()), 0);
  std::string mine = std::to_string(getpid()) + "\n";
  EXPECT_EQ(temp_dir::read(path), mine);
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC) << "a service the daemon starts must not keep it";

  // Another process, as a second daemon would be: refused, told who holds it.
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t seen = 0;
    int fd = lock_pid_file(path.c_str(), &seen, me.c_str());
    _exit(fd == -1 && seen == parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(temp_dir::read(path), mine) << "the refused start changed the file";

  // Once the holder is gone, the next start takes the file over.
  close(first);
  int again = lock_pid_file(path.c_str(), &holder, me.c_str());
  ASSERT_GE(again, 0);
  ASSERT_EQ(write_pid_file(again, 7), 0);
  EXPECT_EQ(temp_dir::read(path), "7\n");
  close(again);
}

// Anybody who could open the file could lock it: a lock held while the file names no
// running daemon (a dead one's pid, another program's) keeps no daemon from starting.
TEST(PidFile, ALockHeldByAnotherProgramIsNoRunningDaemon) {
  std::string me = own_name();
  for (bool dead : {true, false}) {
    SCOPED_TRACE(dead ? "names a dead pid" : "names a process of another program");
    temp_dir dir;
    std::string path = dir.write("orvand.pid", "1\n");
    chmod(path.c_str(), 0644);
    int squat = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // reading is all a lock needs
    ASSERT_GE(squat, 0);
    ASSERT_EQ(flock(squat, LOCK_EX), 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // pid 1 runs, but is no process of this program
    std::string named = dead ? std::to_string(gone) + "\n" : "1\n";
    ASSERT_EQ(write(fd, named.data(), named.size()), static_cast<ssize_t>(named.size()));
    close(fd);

    pid_t holder = -1;
    int locked = lock_pid_file(path.c_str(), &holder, me.c_str());
    ASSERT_GE(locked, 0);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_EQ(write_pid_file(locked, getpid()), 0);
    EXPECT_EQ(temp_dir::read(path), std::to_string(getpid()) + "\n");
    close(locked);
    close(squat);
  }
}

TEST(PidFile, AnUnopenablePathIsAnError) {
  pid_t holder = -1;
  EXPECT_EQ(lock_pid_file("/nonexistent-dir/orvand.pid", &holder), -2);
}

}  // namespace
