// Small text helpers of the client: checked numbers, printf into a std::string, and the
// three encodings it needs (form fields, JSON strings, Base64 for the password fields).
// All pure, all unit-tested on tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvanctl {

// Digits only, the whole text, value within [lo, hi]; out unchanged on failure.
bool parse_u64(std::string_view text, uint64_t &out, uint64_t lo = 0, uint64_t hi = UINT64_MAX);
// An optional leading "-", then as parse_u64, within [lo, hi].
bool parse_i64(std::string_view text, int64_t &out, int64_t lo, int64_t hi);
// Hexadecimal digits only (either case), the whole text, at most 16 of them.
bool parse_hex_u64(std::string_view text, uint64_t &out);

// printf into a new string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// application/x-www-form-urlencoded, as a browser posts a field: letters, digits and
// "-._~" stay, a space becomes "+", every other byte %XX.
std::string url_encode(std::string_view text);
// A text from the daemon, a state file or the system log as it may go to a terminal: every
// control byte (below 0x20, DEL, and the C1 controls U+0080 to U+009F in UTF-8) written as
// \xNN, so no escape sequence in a name or a log line ever reaches the terminal as one.
std::string shown(std::string_view text);
// A JSON string literal, quotes included; bytes below 0x20, quote and backslash escaped.
std::string json_string(std::string_view text);
// Standard Base64 with padding.
std::string base64(std::string_view bytes);

// Why the daemon refuses a share name, or "" when it takes it: 1 to 40 bytes, no leading
// blank or ".", no control byte and none of "\\*<>|/, not one of samba's own sections
// (any case), not one of the reserved names (var.ini's reservedNames: comma-separated).
std::string share_name_refusal(std::string_view name, std::string_view reserved);

// Appends the parts to out, in order (one reservation, no temporaries).
void append(std::string &out, std::initializer_list<std::string_view> parts);

// Overwrites a string's bytes (a password, a body that carried one) before it is freed.
void wipe(std::string &s);

}  // namespace orvanctl
