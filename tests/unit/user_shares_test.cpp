#include "shares/user_shares.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShareNames, OnlyOneHarmlessPathComponentIsAShareName) {
  const std::string forty(40, 'a');
  struct {
    std::string name;
    int valid;
  } cases[] = {
      {"media", 1},      {"My Photos (2024)", 1},
      {forty, 1},        {forty + "b", 0},  // 41 bytes
      {"", 0},           {" media", 0},     // a leading blank
      {"media ", 1},                        // a trailing one is the user's business
      {"a|b", 0},        {"a\"b", 0},
      {"a\\b", 0},       {"a*b", 0},
      {"a<b", 0},        {"a>b", 0},
      {"/", 0},          {"../disk", 0},
      {"a/b", 0},        {".", 0},
      {"..", 0},         {"...", 0},
      {".hidden", 0},  // the share table would never list it
      {"a.b", 1},        {"a\nb", 0},
      {"a\rb", 0},       {"a\tb", 0},
      {"a\177b", 0},     {"disk1", 0},
      {"disk31", 0},     {"disk32", 1},
      {"user0", 0},      {"user", 0},
      {"flash", 0},      {"RecycleBin", 0},
      {"recyclebin", 1},  // reserved names are exact
      {"diskQ", 0},      {"parity3", 0},
      {"raidz3", 0},     {"Zürich", 1},
      {"global", 0},     {"Homes", 0},  // samba's own sections, in any case
      {"PRINTERS", 0},   {"globals", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(valid_share_name(c.name.c_str()), c.valid) << c.name;
}

TEST(ShareFloor, StoredWithoutBlanksInCapitals) {
  struct {
    const char *posted, *stored;
  } cases[] = {
      {"0", "0"}, {"2 gb", "2GB"}, {" 500 m ", "500M"}, {"1\t0k", "10K"}, {"", ""}, {"abc", "ABC"},
  };
  for (const auto &c : cases) EXPECT_EQ(normalise_floor(c.posted), c.stored) << c.posted;
}

TEST(UserShareMask, IncludeKeepsAndExcludeDropsTheMountedDisks) {
  const uint64_t disks_1_to_5 = 0b111110;
  struct {
    uint64_t slot_mask;
    const char *include, *exclude;
    uint64_t mask;
  } cases[] = {
      {disks_1_to_5, "", "", disks_1_to_5},
      {disks_1_to_5, "disk1,disk3-5", "", 0b111010},
      {0b1110, "disk1,disk3-5", "", 0b1010},  // only what is there
      {0b1110, "disk7", "", 0},               // nothing left
      {0b1110, "disk29,disk0", "", 0b1110},   // a list that names nothing limits nothing
      {0b1110, "", "disk2", 0b1010},
      {0b1110, "disk1-3", "disk2-3", 0b10},
      {0b1110, "", "disk5-3", 0b1110},
  };
  for (const auto &c : cases)
    EXPECT_EQ(user_share_mask(c.slot_mask, c.include, c.exclude), c.mask)
        << c.include << " / " << c.exclude;
}

TEST(ShuttleCron, ThreeLinesAndNothingMore) {
  EXPECT_EQ(
      shuttle_cron_text("40 3 * * *", "&> /dev/null"),
      "# Generated shuttle schedule:\n40 3 * * * /usr/local/sbin/shuttle start &> /dev/null\n\n");
  // A schedule can never add a line of its own.
  EXPECT_EQ(shuttle_cron_text("* * * * *\n* * * * * rm -rf /", "|& logger -t move"),
            "# Generated shuttle schedule:\n* * * * * /usr/local/sbin/shuttle start |& logger -t "
            "move\n\n");
}

TEST(ShuttleCron, OnlyFiveFieldsOfNumbersAreASchedule) {
  struct {
    const char *schedule;
    int valid;
  } cases[] = {
      {"40 3 * * *", 1},
      {"*/15 0-6,22 1,15 * 1-5", 1},
      {" 0\t0  * * 0 ", 1},       // blanks and tabs between fields
      {"* * * * * /tmp/x #", 0},  // a command of its own
      {"* * * * *;id", 0},
      {"* * * *", 0},
      {"* * * * * *", 0},
      {"@reboot", 0},
      {"0 0 * jan mon", 0},
      {"0 0 * * $(id)", 0},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(valid_cron_schedule(c.schedule), c.valid) << c.schedule;
}

}  // namespace

// A share edit without a name does nothing at all; without the union it changes no share,
// and the services follow either way.
TEST(ShareEditDecision, NoShareChangesWithoutANameOrTheUnion) {
  struct {
    const char *value;
    bool named, mounted;
    share_edit what;
    const char *refusal;
    bool restart;
  } cases[] = {
      {"Add Share", true, true, share_edit::add, "", true},
      {"Delete", true, true, share_edit::remove, "", true},
      {"Apply", true, true, share_edit::apply, "", true},
      {"Done", true, false, share_edit::none, "", true},
      {"Add Share", true, false, share_edit::none, "Add Share: user shares are not mounted", true},
      {"Delete", true, false, share_edit::none, "Delete: user shares are not mounted", true},
      {"Apply", false, true, share_edit::none, "no shareName", false},
  };
  for (const auto &c : cases) {
    share_edit_decision d = decide_share_edit(c.value, c.named, c.mounted);
    EXPECT_EQ(d.what, c.what) << c.value << c.named << c.mounted;
    EXPECT_EQ(d.refusal, c.refusal) << c.value << c.named << c.mounted;
    EXPECT_EQ(d.restart, c.restart) << c.value << c.named << c.mounted;
  }
}
