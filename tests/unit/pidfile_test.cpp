// The pid file lock that keeps a second daemon from starting (daemon/pidfile.cpp).
#include "daemon/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

namespace {

TEST(PidFile, ASecondLockIsRefusedWithTheHoldersPidAndAStaleFileIsTakenOver) {
  temp_dir dir;
  std::string path = dir.write("orvand.pid", "999999\n");  // a dead daemon's file
  pid_t holder = -1;
  int first = lock_pid_file(path.c_str(), &holder);
  ASSERT_GE(first, 0) << "a file nobody locks is taken over whatever pid it names";
  EXPECT_EQ(holder, 0);
  ASSERT_EQ(write_pid_file(first, 4242), 0);
  EXPECT_EQ(temp_dir::read(path), "4242\n");
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC) << "a service the daemon starts must not keep it";

  // Another process, as a second daemon would be: refused, told who holds it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t seen = 0;
    int fd = lock_pid_file(path.c_str(), &seen);
    _exit(fd == -1 && seen == 4242 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(temp_dir::read(path), "4242\n") << "the refused start changed the file";

  // Once the holder is gone, the next start takes the file over.
  close(first);
  int again = lock_pid_file(path.c_str(), &holder);
  ASSERT_GE(again, 0);
  ASSERT_EQ(write_pid_file(again, 7), 0);
  EXPECT_EQ(temp_dir::read(path), "7\n");
  close(again);
}

TEST(PidFile, AnUnopenablePathIsAnError) {
  pid_t holder = -1;
  EXPECT_EQ(lock_pid_file("/nonexistent-dir/orvand.pid", &holder), -2);
}

}  // namespace
