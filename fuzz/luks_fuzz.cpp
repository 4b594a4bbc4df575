// Arbitrary bytes through what the encryption code makes of a client's values: the
// passphrase cryptsetup reads from a base64url luksKey, the quoting of a value for a command
// line, and cmdCryptsetup's checks of an argument list (its characters, and every word
// resolved against the boot device). Nothing is run.
//
// Checks beyond the sanitizers:
// - the passphrase input fits in the room promised for it, ends in its one newline, holds
//   no NUL, and equals what a plain reading of the Base64 rules gives;
// - bytes encoded in either Base64 alphabet come back as they were;
// - a quoted value read back the way the shell reads a single-quoted word is the value;
// - an argument list with the boot device's plain path as a word is always caught, and
//   what is caught is one of the list's words;
// - the list the tool would get is refused for one of its words, or holds as many words,
//   all plain, none naming the boot device.
//
// The boot device is any block device this machine has (or /dev/null, by name only, where
// it has none); paths are resolved read-only. Log lines are dropped.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "devices/luks.h"
#include "state/var.h"
#include "util/log.h"
#include "util/text.h"

namespace {

void drop_line(int, const char *) {}

std::string flash_path;

std::string any_block_device() {
  DIR *d = opendir("/dev");
  std::string found;
  while (dirent *e = d ? readdir(d) : nullptr) {
    struct stat st;
    std::string path = std::string("/dev/") + e->d_name;
    if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      found = e->d_name;
      break;
    }
  }
  if (d) closedir(d);
  return found.empty() ? "null" : found;
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The Base64 rules read plainly: groups of four while four remain; the first two must be
// alphabet characters, the last two may be "=" too; any other character ends it all.
std::string reference_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; k++) v[k] = value_of(text[i + k]);
    bool pad2 = text[i + 2] == '=', pad3 = text[i + 3] == '=';
    if (v[0] < 0 || v[1] < 0 || (v[2] < 0 && !pad2) || (v[3] < 0 && !pad3)) break;
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (!pad2) {
      out += static_cast<char>((v[1] & 15) << 4 | v[2] >> 2);
      if (!pad3) out += static_cast<char>((v[2] & 3) << 6 | v[3]);
    }
  }
  return out;
}

std::string encode(std::string_view bytes, bool url) {
  const char *alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// The bytes cryptsetup would read, in a buffer of exactly the promised room.
std::string passphrase_input(const std::string &encoded) {
  std::vector<unsigned char> out(luks_passphrase_room(encoded.size()));
  size_t n = luks_passphrase_input(out.data(), encoded.c_str());
  if (n == 0 || n > out.size() || out[n - 1] != '\n') abort();
  return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

// How the shell reads one word made of single-quoted parts and backslash-escaped quotes.
bool read_quoted_word(std::string_view word, std::string *out) {
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\'') {
      size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      out->append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (word[i] == '\\' && i + 1 < word.size()) {
      out->push_back(word[i + 1]);
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> words_of(const std::string &list) {
  std::vector<std::string> words;
  for (size_t at = 0; (at = list.find_first_not_of(' ', at)) != std::string::npos;) {
    size_t end = std::min(list.find(' ', at), list.size());
    words.push_back(list.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_log_sink(drop_line);
  std::string flash = any_block_device();
  flash_path = "/dev/" + flash;
  put_var("flashDevice=%s", flash.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string c_text = text.substr(0, text.find('\0'));

  // The passphrase from a luksKey value.
  std::string input = passphrase_input(c_text);
  std::string expected = reference_decode(c_text);
  expected = expected.substr(0, expected.find('\0')) + "\n";
  if (input != expected) abort();
  // Bytes without a NUL survive either encoding.
  std::string plain = c_text;
  for (bool url : {true, false})
    if (passphrase_input(encode(plain, url)) != plain + "\n") abort();

  // Quoting for a command line.
  std::string read_back;
  if (!read_quoted_word("'" + std::string(shell_quote(c_text.c_str())) + "'", &read_back) ||
      read_back != c_text)
    abort();

  // cmdCryptsetup's checks, on lists that pass the character check as the command does.
  if (plain_cryptsetup_arguments(c_text.c_str())) {
    std::string caught = boot_device_argument(c_text.c_str());
    std::string padded = " " + c_text + " ";
    if (!caught.empty() && padded.find(" " + caught + " ") == std::string::npos) abort();
    if (padded.find(" " + flash_path + " ") != std::string::npos && caught.empty()) abort();
    std::string with_flash = c_text + " " + flash_path;
    if (boot_device_argument(with_flash.c_str()).empty()) abort();

    // What the tool would get: refused (with a reason that begins with one of the list's
    // words), or as many words as were given, every one plain, none the boot device.
    std::string refused;
    std::string runs = checked_cryptsetup_arguments(c_text.c_str(), &refused);
    std::vector<std::string> given = words_of(c_text);
    if (!refused.empty()) {
      if (!runs.empty()) abort();
      bool names_a_word = false;
      for (const auto &w : given) names_a_word |= refused.rfind(w + " ", 0) == 0;
      if (!names_a_word) abort();
    } else {
      if (!plain_cryptsetup_arguments(runs.c_str()) || words_of(runs).size() != given.size())
        abort();
      if (!caught.empty() || !boot_device_argument(runs.c_str()).empty()) abort();
    }
    checked_cryptsetup_arguments(with_flash.c_str(), &refused);
    if (refused.empty()) abort();
  }
  return 0;
}
