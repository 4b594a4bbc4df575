/*
 * Tests how accounts are read from passwd and shadow files into numbered state variables, and how
 * a user edit is decided from facts alone. The first test writes both files into a temporary
 * directory, calls read_users_from and reads the results back through get_var. The second feeds
 * decide_user_edit a table of facts and checks the chosen edit, the refusal text and the reload
 * flag for each row.
 */
#include "shares/users.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "state/var.h"
#include "temp_dir.h"

namespace {

TEST(Users, RootAndRegularAccountsWithTheirPasswordFlags) {
  temp_dir dir;
  std::string passwd = dir.file("passwd"), shadow = dir.file("shadow");
  std::string real = crypt("secret", "$6$saltsalt$");
  // Both hashes use the same salt; bob's entry holds the hash of the empty password and is
  // expected to read "no", so such a hash counts as no password.
  std::string empty = crypt("", "$6$saltsalt$");
  // daemon (uid 2) and nobody (uid 99) are not expected in the result, while root and the accounts
  // from uid 1000 up, 65534 included, are listed in file order.
  std::ofstream(passwd) << "root:x:0:0:Console and webGui login account:/root:/bin/bash\n"
                           "daemon:x:2:2:daemon:/sbin:/bin/false\n"
                           "nobody:x:99:100:nobody:/:/bin/false\n"
                           "alice:x:1000:100:Alice A.:/:/bin/false\n"
                           "bob:x:1001:100::/:/bin/false\n"
                           "carol:x:1002:100:Carol:/:/bin/false\n"
                           "dave:x:1003:100:Dave:/:/bin/false\n"
                           "erin:x:65534:100:Erin:/:/bin/false\n";
  // Only a real hash reads "yes": "*", "!", an empty field and a missing entry all read "no".
  std::ofstream(shadow) << "root:" << real << ":19000:0:99999:7:::\n"
                        << "daemon:*:19000:0:99999:7:::\n"
                        << "alice:" << real << ":19000:0:99999:7:::\n"
                        << "bob:" << empty << ":19000:0:99999:7:::\n"
                        << "carol:!:19000:0:99999:7:::\n"
                        << "erin::19000:0:99999:7:::\n";  // dave has no shadow entry
  read_users_from(passwd.c_str(), shadow.c_str());
  struct expected_user {
    const char *name, *desc, *passwd;
  };
  const expected_user users[] = {
      {"root", "Console and webGui login account", "yes"},
      {"alice", "Alice A.", "yes"},
      {"bob", "", "no"},
      {"carol", "Carol", "no"},
      {"dave", "Dave", "no"},
      {"erin", "Erin", "no"},
  };
  // Results are stored as userCount plus userName.N, userDesc.N and userPasswd.N, indexed from 0
  // in listing order.
  ASSERT_STREQ(get_var("userCount"), "6");
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(users[i].name);
    EXPECT_STREQ(get_var("userName.%i", i), users[i].name);
    EXPECT_STREQ(get_var("userDesc.%i", i), users[i].desc);
    EXPECT_STREQ(get_var("userPasswd.%i", i), users[i].passwd);
  }

  // An unreadable passwd file leaves a count of 0 instead of keeping the six users read before.
  read_users_from(dir.file("missing").c_str(), shadow.c_str());
  EXPECT_STREQ(get_var("userCount"), "0");
}

}  // namespace

// What a user edit runs, from the facts alone: no account tool for an invalid or missing
// name, an unconfirmed password or one that would end its line; root is never deleted.
TEST(UserEditDecision, AccountToolsRunOnlyForWhatIsSafe) {
  const char *invalid = "Invalid user name";
  const char *unconfirmed = "Error password confirmation";
  const char *bad_password = "Invalid password: a line break or NUL";
  // Each row pairs a set of facts with the expected edit, refusal text (nullptr when none) and
  // reload flag.
  struct {
    user_edit_facts facts;  // action, name valid, exists, root, confirmed, password fits
    user_edit what;
    const char *refusal;
    bool reload;
  } cases[] = {
      {{"Add", true, false, false, true, true}, user_edit::add, nullptr, true},
      {{"Add", false, false, false, true, true}, user_edit::refuse, invalid, false},
      {{"Add", true, false, false, false, true}, user_edit::refuse, unconfirmed, false},
      {{"Add", true, true, false, true, true}, user_edit::refuse, "User already exists", false},
      {{"Add", true, false, false, true, false}, user_edit::refuse, bad_password, false},
      {{"Apply", true, true, false, false, false}, user_edit::describe, nullptr, true},
      {{"Apply", false, false, false, true, true}, user_edit::refuse, invalid, true},
      {{"Change", true, true, false, true, true}, user_edit::change_password, nullptr, true},
      {{"Change", true, true, false, false, true}, user_edit::refuse, unconfirmed, false},
      {{"Change", true, false, false, true, true}, user_edit::refuse, invalid, false},
      {{"Change", true, true, false, true, false}, user_edit::refuse, bad_password, false},
      {{"Delete", true, true, false, false, false}, user_edit::remove, nullptr, true},
      {{"Delete", true, true, true, true, true}, user_edit::refuse, invalid, false},
      {{"Delete", true, false, false, true, true}, user_edit::refuse, invalid, false},
      {{"Done", false, false, false, false, false}, user_edit::reload, nullptr, true},
  };
  for (const auto &c : cases) {
    // Apply refuses an invalid name yet still reloads, and ignores the password facts; deleting
    // root is refused with the invalid-name text; every other refusal reloads nothing.
    user_edit_decision d = decide_user_edit(c.facts);
    // Builds a label such as "Add 10011" from the action and the five flags, so a failing row can
    // be told apart.
    std::string label = std::string(c.facts.action) + " " + std::to_string(c.facts.name_valid) +
                        std::to_string(c.facts.exists) + std::to_string(c.facts.root) +
                        std::to_string(c.facts.confirmed) + std::to_string(c.facts.password_fits);
    EXPECT_EQ(d.what, c.what) << label;
    // EXPECT_STREQ counts two null pointers as equal, so rows with no refusal require d.refusal to
    // be nullptr.
    EXPECT_STREQ(d.refusal, c.refusal) << label;
    EXPECT_EQ(d.reload, c.reload) << label;
  }
}
