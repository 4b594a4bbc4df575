#include "state/publish.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

TEST(Publish, OnlyPlainNamesReachTheRequestLine) {
  for (const char *name : {"var.ini", "sec_nfs.ini", "foo.bar-1.ini", "A9"})
    EXPECT_TRUE(is_plain_name(name)) << name;
  for (const char *name : {"", "a b.ini", "x?y=1.ini", "a/b", "a\r\nHost: x", "%2e.ini", "ü.ini"})
    EXPECT_FALSE(is_plain_name(name)) << name;
  log_capture cap;
  EXPECT_EQ(publish("/nonexistent", "q?x.ini"), -1);
  EXPECT_EQ(cap.at(LOG_INFO), (std::vector<std::string>{"publish: not a plain file name, not published: q?x.ini"}));
}

TEST(Publish, ChannelInfoTellsAnEmptyChannel) {
  struct {
    const char *response;
    int empty;
  } cases[] = {
      // never had a message, or lost it with its worker
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1},
      // a subscriber waits on it, nothing in it
      {"HTTP/1.1 200 OK\r\n\r\n{\"messages\": 0, \"requested\": 1, \"subscribers\": 2, \"last_message_id\": \"0:0\" }", 1},
      {"HTTP/1.1 200 OK\r\n\r\n{\"messages\": 1, \"requested\": 3, \"subscribers\": 0, \"last_message_id\": \"1797253269:0\" }", 0},
      {"HTTP/1.1 200 OK\r\n\r\n{\"messages\":10}", 0},
      // nothing that tells: no republishing on a guess
      {"HTTP/1.1 200 OK\r\n\r\nqueued messages: 0\r\n", -1},
      {"HTTP/1.1 200 OK\r\n\r\n{\"messages\": -1}", -1},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", -1},
      {"HTTP/1.1 40", -1},
      {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(channel_info_empty(c.response), c.empty) << c.response;
}

// Event records as the kernel lays them out: a header, then the name padded with NULs.
std::string record(const char *name, size_t padded) {
  inotify_event ev{};
  ev.mask = IN_MOVED_TO;
  ev.len = static_cast<uint32_t>(padded);
  std::string r(reinterpret_cast<const char *>(&ev), sizeof ev);
  std::string n(name);
  n.resize(padded, '\0');
  return r + n;
}

TEST(Publish, EventWalkStopsAtARecordCutShort) {
  std::string buf = record("var.ini", 16) + record("", 0) + record("disks.ini", 16);
  std::vector<std::string> names;
  auto collect = [&](const char *n) { names.emplace_back(n); };
  for_each_event_name(buf.data(), buf.size(), collect);
  EXPECT_EQ(names, (std::vector<std::string>{"var.ini", "disks.ini"}));
  // a record whose name runs past what was read, and one whose name fills its length
  // without a terminator, yield nothing
  names.clear();
  std::string cut = record("users.ini", 16);
  for_each_event_name(cut.data(), cut.size() - 4, collect);
  std::string unterminated = record("0123456789abcdef", 16);
  for_each_event_name(unterminated.data(), unterminated.size(), collect);
  EXPECT_TRUE(names.empty());
}

}  // namespace
