#include "pools/btrfs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pools/volume.h"

namespace {

btrfs_listing parse(const std::string &text) {
  btrfs_listing listing;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) parse_btrfs_show_line(line.c_str(), &listing);
  return listing;
}

TEST(BtrfsListing, DevicesPresentAndMissing) {
  struct {
    const char *what, *text;
    bool unknown;
    int devices;
    std::vector<std::string> names;
    std::vector<int> ids, missing;
  } cases[] = {
      {"one device",
       "Label: none  uuid: 76068\n\tTotal devices 1 FS bytes used 144.00KiB\n"
       "\tdevid    1 size 512.00MiB used 88.00MiB path /dev/md1p1\n",
       false,
       1,
       {"md1p1"},
       {1},
       {}},
      {"an encrypted member and a missing one",
       "Label: 'cache'  uuid: 1f2e\n\tTotal devices 2 FS bytes used 1.00GiB\n"
       "\tdevid    3 size 1.00TiB used 2.00GiB path /dev/mapper/sdc1\n"
       "\tdevid    2 size 0 used 0 path <missing disk> MISSING\n\t*** Some devices missing\n",
       false,
       2,
       {"mapper/sdc1"},
       {3},
       {2}},
      {"no such file system", "ERROR: no btrfs on 1234\n", true, 0, {}, {}, {}},
      {"another error is only skipped",
       "ERROR: cannot check /dev/sdz: No such device\n\tTotal devices 1 FS bytes used 1\n",
       false,
       1,
       {},
       {},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    btrfs_listing l = parse(c.text);
    EXPECT_EQ(l.unknown, c.unknown);
    EXPECT_EQ(l.devices, c.devices);
    std::vector<std::string> names;
    std::vector<int> ids;
    for (const auto &m : l.present) {
      names.push_back(m.name);
      ids.push_back(m.devid);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(l.missing, c.missing);
  }
}

TEST(BtrfsCompression, TheSettingThenTheVolumesAttributeOnlyOnTurnsItOn) {
  struct {
    const char *setting, *attribute, *choice;
  } cases[] = {
      {"on", nullptr, "on"}, {"off", "on", "off"}, {"", "on", "on"},         {"", "off", "off"},
      {"", nullptr, "off"},  {"", "yes", "off"},   {"zstd", nullptr, "off"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(compression_choice(c.setting, c.attribute), c.choice)
        << c.setting << " " << (c.attribute ? c.attribute : "(none)");
}

}  // namespace
