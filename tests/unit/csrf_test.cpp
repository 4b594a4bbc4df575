// The CSRF token kept across a restart (state/csrf.cpp).
#include "state/csrf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Csrf, ATokenOfThePreviousDaemonIsKeptOnlyInATokensForm) {
  ASSERT_EQ(make_csrf_token(), 0);
  std::string made = csrf_token();
  // Too short, too long, with a space, a quote or a non-hex letter: each is refused with -1 and
  // the made token stays.
  for (const char *bad : {"", "0123abcd", "12345678901234567", "12 34", "1234\"", "G1"}) {
    EXPECT_EQ(keep_csrf_token(bad), -1) << bad;
    EXPECT_EQ(csrf_token(), made) << bad;
  }
  ASSERT_EQ(keep_csrf_token("1F2E3D4C5B6A7980"), 0);
  EXPECT_STREQ(csrf_token(), "1F2E3D4C5B6A7980");
  EXPECT_TRUE(csrf_token_is("1F2E3D4C5B6A7980"));
  // Once a token is kept, the earlier made one no longer matches.
  EXPECT_FALSE(csrf_token_is(made.c_str()));
}

}  // namespace
