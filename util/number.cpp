// Checked numbers. See number.h.
#include "util/number.h"

namespace number_detail {

uint64_t leading_digits(std::string_view text, uint64_t max, size_t *used) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // This tests v*10+d > max without overflowing. With max 255 and v 25, digit 6 gives 25 > 24
    // and fails, while digit 5 gives 25 > 25, which is false, so 255 passes.
    if (v > (max - d) / 10) {  // one more digit would pass max
      *used = 0;
      return 0;
    }
    v = v * 10 + d;
  }
  *used = i;
  return v;
}

}  // namespace number_detail

std::optional<uint64_t> leading_number(std::string_view text, size_t *used, uint64_t max) {
  uint64_t v = number_detail::leading_digits(text, max, used);
  if (*used == 0) return std::nullopt;
  return v;
}
