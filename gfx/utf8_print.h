// wx_utf8_buffer_print: transliteration of a toolkit string into plain ASCII.
// The string is converted to UTF-8, decoded code point by code point, and
// each code point becomes: itself (tab, line feed, carriage return and 32 to
// 126), its replacement from a fixed table ("e" for U+00E9, "ss" for U+00DF,
// "(C)" for U+00A9, "'" for U+2019, ...), or a single "." for everything else.
// A code point of 0 ends the conversion; malformed UTF-8 is never an error.
//
// Every form appends to its destination and never clears it first. A failed
// UTF-8 conversion of the input counts as an empty input. The functions keep
// no state and may run on any thread.
#ifndef VANDREL_GFX_UTF8_PRINT_H
#define VANDREL_GFX_UTF8_PRINT_H

#include <wx/string.h>

#include "core/buffer.h"

// Appends the transliteration of input to out.
void wx_utf8_buffer_print(const wxString& input, wxString& out);
// Appends the transliteration of input to out within its capacity: single
// bytes go through append_char, replacement strings through append, so a full
// buffer silently drops the rest (the conversion still runs to the end).
void wx_utf8_buffer_print(const wxString& input, Buffer& out);
// A new string holding the transliteration of input.
wxString wx_utf8_buffer_print(const wxString& input);

// The byte-level core of the Buffer form: appends the transliteration of the
// NUL-terminated UTF-8 bytes at utf8 (any bytes at all; null counts as
// empty) to out, exactly as wx_utf8_buffer_print does after its conversion.
void utf8_buffer_print(const char* utf8, Buffer& out);

// The decoder and the table, for the functions above and their tests.
//
// utf8_extract_glyph reads one character at p (a NUL-terminated byte string)
// into *code_point and returns the position after the bytes consumed, or null
// at the terminating NUL (*code_point is then untouched). Continuation bytes
// without a lead give their low 6 bits; a truncated sequence gives its partial
// value and decoding resumes at the byte that interrupted it; bytes 248 to 255
// give 46. No checks for overlong forms, surrogates or values above U+10FFFF.
const char* utf8_extract_glyph(const char* p, int* code_point);
// The replacement string of a code point from the table, or null when the
// code point is not listed (it is then copied or becomes ".").
const char* utf8_ascii_replacement(int code_point);

#endif
