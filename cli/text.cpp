// Small text helpers. See text.h.
//
// These are where outside bytes meet the terminal and the daemon: numbers are taken only
// whole and in range, and whatever reaches a terminal or a JSON consumer is escaped here,
// so no caller has to remember to.
#include "text.h"

#include <string.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>

namespace orvanctl {

// Decimal digits only, with no sign, blank or prefix. The value is built digit by digit with an
// overflow check, so "18446744073709551616" fails instead of wrapping. out is written only after
// the range check passes.
bool parse_u64(std::string_view text, uint64_t &out, uint64_t lo, uint64_t hi) {
  // Twenty digits is the length of UINT64_MAX, so a longer text, even one padded with leading
  // zeros, is refused before any arithmetic.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is rearranged so it cannot overflow itself: v * 10 + d exceeds UINT64_MAX exactly
    // when v exceeds (UINT64_MAX - d) / 10.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// There are no range arguments because sixteen hex digits fill 64 bits exactly, so the length
// check alone rules out overflow; a "0x" prefix or a sign is refused as a non-digit.
bool parse_hex_u64(std::string_view text, uint64_t &out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    // Each digit shifts in four bits, so "ff" becomes 0xf and then 0xff.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// The digits go to parse_u64 with its full default range, and only then are the sign and the
// caller's range applied. "-" alone and "--1" fail there, because what follows the sign must be
// plain digits.
bool parse_i64(std::string_view text, int64_t &out, int64_t lo, int64_t hi) {
  bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parse_u64(negative ? text.substr(1) : text, magnitude)) return false;
  // The negative side reaches one further: "-9223372036854775808" gives magnitude 2^63, which is
  // allowed only with the sign, while "9223372036854775808" is refused.
  if (magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which comes out as INT64_MIN.
  int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Formats once into a stack buffer and, only when the result does not fit, a second time into the
// string at its exact size. That second pass needs its own va_list, since the first vsnprintf
// consumes ap.
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  // A formatting error gives an empty string, never a partial one.
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // This leaves room for vsnprintf's terminator: a 300-byte result is written into 301 bytes and
    // then cut back to 300.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// "a b/c" becomes "a+b%2Fc", and a byte 0xe9 becomes "%E9", since bytes are taken one at a time
// rather than as characters.
std::string url_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when there is none there.
size_t utf8_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and 0xf5 and above lie past
  // U+10FFFF, so all of them get length 0.
  size_t n = c >= 0xc2 && c <= 0xdf   ? 2
             : c >= 0xe0 && c <= 0xef ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  // A sequence cut off by the end of the text counts as malformed.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  // no overlong forms, no surrogates, nothing past U+10FFFF
  unsigned char d = byte(i + 1);
  // "\xe0\x80\x80" passes the continuation test but is refused here as an overlong form, while
  // "\xe2\x82\xac" returns 3.
  if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) ||
      (c == 0xf4 && d > 0x8f))
    return 0;
  return n;
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // Bytes below 0x80 that reach this point are controls (tab and newline included), so they are
    // escaped without a length check.
    size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
    // a C1 control (U+0080 to U+009F) acts like ESC [ on many terminals
    bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (n && !c1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // A C1 character escapes both of its bytes. A malformed byte escapes alone and scanning
    // resumes at the next byte, so one bad byte never swallows the valid text after it.
    for (size_t k = 0; k < (n ? n : 1); k++)
      out += format("\\x%02x", static_cast<unsigned char>(text[i + k]));
    i += n ? n : 1;
  }
  return out;
}

// Bytes from 0x80 up pass through unchecked, so the literal is valid JSON text only as far as the
// input is valid UTF-8.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += format("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// "M" gives "TQ==", "Ma" gives "TWE=", "Man" gives "TWFu", and an empty input gives an empty
// string.
std::string base64(std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // With one or two bytes left over, they go into the top of v as if the group were padded with
  // zero bytes, and each missing byte becomes "=".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The checks run in order and the first failure is the answer, so a name that is both too long and
// holds "/" is reported as too long.
std::string share_name_refusal(std::string_view name, std::string_view reserved) {
  constexpr size_t max_length = 40;
  if (name.empty()) return "a share name may not be empty";
  if (name.size() > max_length) return format("a share name has at most %zu bytes", max_length);
  if (name[0] == ' ' || name[0] == '.') return "a share name may not begin with a blank or \".\"";
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "a share name may not hold a control character";
    // The control test must come first: strchr also matches the terminating NUL, so a zero byte
    // would otherwise be reported here.
    if (strchr("\"\\*<>|/", c)) return format("a share name may not hold %c", ch);
  }
  // The comparison ignores case, so "Homes" and "GLOBAL" are refused.
  for (std::string_view samba : {"global", "homes", "printers"})
    if (name.size() == samba.size() && strncasecmp(name.data(), samba.data(), name.size()) == 0)
      return "a share name may not be one of samba's own sections";
  // Each comma-separated entry is compared exactly, with case. Empty entries, from ",," or a
  // trailing comma, never match, because the name is not empty by now.
  while (!reserved.empty()) {
    size_t comma = reserved.find(',');
    if (reserved.substr(0, comma) == name) return "a reserved name";
    // The last entry has no comma after it, so npos ends the loop by emptying what remains.
    reserved = comma == std::string_view::npos ? "" : reserved.substr(comma + 1);
  }
  return "";
}

// The lengths are summed first, so out grows at most once however many parts there are.
void append(std::string &out, std::initializer_list<std::string_view> parts) {
  size_t total = out.size();
  for (std::string_view p : parts) total += p.size();
  out.reserve(total);
  for (std::string_view p : parts) out.append(p);
}

// explicit_bzero is kept by the optimizer even though the zeroed bytes are never read again.
void wipe(std::string &s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace orvanctl
