// Fields: the name=value parts of a request's field list (joined by '&') and of a settings
// file's lines (split at '#'). The splitter lives below every user of it, so the settings
// reader in state/ and the request code in daemon/ share one.
#pragma once

struct field {
  char *name;
  char *value;  // nullptr when the field is a name alone (no '=')
};

// Splits the field at the front of `text` in place: name and value are NUL-terminated
// inside the text, blanks collapsed, a double-quoted part of the value taken verbatim.
// With sep '&' name and value are URL-decoded afterwards. Returns where the next field
// starts, or nullptr when nothing but white space was left (no field).
char *next_token(char *text, char sep, field *f);

// In place: '+' becomes a space, %XX (either case) becomes that byte, any other '%' stays.
void url_decode(char *s);
