/*
 * Checks parse_number, which accepts text only when the whole of it is a decimal number that fits
 * the type and any bounds, and leading_number, which reads digits up to the first other character
 * and reports how many it used.
 */
#include "util/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

// Only the whole text, in digits, within range, is a number: what atoi would take for 0 or
// for its prefix is none.
TEST(Number, OnlyAWholeNumberInRangeCounts) {
  struct {
    const char *text;
    std::optional<int> value;
  } ints[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12abc", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+12", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"007", 7},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto &c : ints) EXPECT_EQ(parse_number<int>(c.text), c.value) << '"' << c.text << '"';

  // The uint64_t limits are exact: its maximum parses, one more is none, and a minus sign is
  // refused for an unsigned type.
  EXPECT_EQ(parse_number<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_number<uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_number<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(parse_number<int64_t>("-9223372036854775808"), INT64_MIN);
  // The two extra arguments are inclusive bounds: 4 passes with a maximum of 4, while 0 and 5 are
  // refused.
  EXPECT_EQ(parse_number<int>("5", 1, 4), std::nullopt);
  EXPECT_EQ(parse_number<int>("4", 1, 4), 4);
  EXPECT_EQ(parse_number<int>("0", 1, 4), std::nullopt);
  // A single extra argument acts as a minimum only.
  EXPECT_EQ(parse_number<int>("-3", 0), std::nullopt);
  EXPECT_EQ(parse_number<int>("-3", -5, -1), -3);
}

TEST(Number, ALeadingNumberEndsAtTheFirstOtherCharacter) {
  // used starts at 99 so that the test can see it overwritten with 3, the count of digits read.
  size_t used = 99;
  EXPECT_EQ(leading_number("123 kB", &used), 123u);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(leading_number("x1", &used), std::nullopt);
  EXPECT_EQ(leading_number("", &used), std::nullopt);
  // The third argument caps the value: 300 is over 255 and gives none, while 255 passes and the
  // count stops before the comma.
  EXPECT_EQ(leading_number("300", &used, 255), std::nullopt);
  EXPECT_EQ(leading_number("255,", &used, 255), 255u);
  EXPECT_EQ(used, 3u);
}
