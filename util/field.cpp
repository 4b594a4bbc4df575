// Field splitting and URL decoding. See field.h.
//
// Everything works in place on the caller's text: next_token NUL-terminates name and value
// inside it and URL decoding only ever shrinks a string, so splitting a list of any length
// costs no allocation.
#include "util/field.h"

#include <cctype>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

char *next_token(char *text, char sep, field *f) {
  char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (!*p) return nullptr;

  // The name. The write position never passes the read position, so the copy with
  // collapsed blanks can be made in place; the character that stopped the name is kept
  // in `stop` before its place may be overwritten by the terminator.
  char *name = p;
  char *w = p;
  bool gap = false;
  char stop;
  for (;;) {
    char c = *p;
    if (c == '\0' || c == sep || c == '=' || c == '\r' || c == '\n') {
      stop = c;
      break;
    }
    p++;
    if (is_blank(c)) {
      gap = true;
      continue;
    }
    if (gap) *w++ = ' ';
    gap = false;
    *w++ = c;
  }
  *w = '\0';
  f->name = name;
  f->value = nullptr;

  char *next;
  if (stop != '=') {
    next = stop ? p + 1 : p;
  } else {
    p++;
    while (is_blank(*p)) p++;
    char *value = p;
    w = p;
    gap = false;
    for (;;) {
      char c = *p;
      if (c == '\0' || c == sep || c == '\r' || c == '\n') {
        next = c ? p + 1 : p;
        break;
      }
      p++;
      if (is_blank(c)) {
        gap = true;
        continue;
      }
      if (gap) *w++ = ' ';
      gap = false;
      if (c == '"') {
        // A quoted run is taken verbatim and ends the value. Its closing character and the
        // one after it are consumed, but never the end of the text.
        while (*p && *p != '"' && *p != '\r' && *p != '\n') *w++ = *p++;
        if (*p) p++;
        if (*p) p++;
        next = p;
        break;
      }
      *w++ = c;
    }
    *w = '\0';
    f->value = value;
  }

  // Decoding after splitting makes an encoded '&', '=' or quote plain data.
  if (sep == '&') {
    url_decode(f->name);
    if (f->value) url_decode(f->value);
  }
  return next;
}

void url_decode(char *s) {
  char *w = s;
  for (const char *r = s; *r;) {
    if (*r == '+') {
      *w++ = ' ';
      r++;
    } else if (*r == '%' && isxdigit(static_cast<unsigned char>(r[1])) &&
               isxdigit(static_cast<unsigned char>(r[2]))) {
      *w++ = static_cast<char>(hex_value(r[1]) * 16 + hex_value(r[2]));
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
}
