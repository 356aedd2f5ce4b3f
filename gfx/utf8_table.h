// The ASCII replacement table of the transliteration (see utf8_print.h): one
// row per listed code point, sorted by code point ascending, each with a
// replacement of 1 to 5 ASCII characters. Static data; never modified.
#ifndef VANDREL_GFX_UTF8_TABLE_H
#define VANDREL_GFX_UTF8_TABLE_H

struct utf8_ascii_replacement_row {
  int code_point;           // the code point replaced
  const char* replacement;  // its ASCII replacement, NUL-terminated
};

extern const utf8_ascii_replacement_row utf8_ascii_replacement_table[];
extern const int utf8_ascii_replacement_table_size;

#endif
