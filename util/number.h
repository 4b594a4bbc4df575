// Numbers read from outside the daemon: posted fields, variables, settings files, tools'
// output. Only decimal digits count (a '-' first for a signed type), the whole text is the
// number, and it must lie in the range given; anything else is no number at all, and the
// caller says what that means, never atoi's silent 0 or the number a text merely starts
// with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace number_detail {
// The digits at the start of text, at most `max`: their count in *used (0 for none, or
// for a value beyond max).
uint64_t leading_digits(std::string_view text, uint64_t max, size_t *used);
}  // namespace number_detail

// The whole text as a number of type T in [lo, hi], or nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text, T lo = std::numeric_limits<T>::min(),
                              T hi = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral_v<T>);
  bool negative = std::is_signed_v<T> && !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  uint64_t limit = negative ? static_cast<uint64_t>(-(static_cast<int64_t>(lo) + 1)) + 1
                            : static_cast<uint64_t>(hi < 0 ? 0 : hi);
  if (negative && lo >= 0) return std::nullopt;
  size_t used = 0;
  uint64_t magnitude = number_detail::leading_digits(text, limit, &used);
  if (used == 0 || used != text.size()) return std::nullopt;
  T value;
  if (negative)
    value = magnitude == 0 ? 0 : static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
  else
    value = static_cast<T>(magnitude);
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// The number the text starts with (one digit at least, at most max), for a field inside a
// line of a tool's output; *used gets the count of its digits. Nothing when the text does
// not start with a digit or the number passes max.
std::optional<uint64_t> leading_number(std::string_view text, size_t *used,
                                       uint64_t max = std::numeric_limits<uint64_t>::max());
