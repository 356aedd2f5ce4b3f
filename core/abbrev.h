// Text functions on top of word scanning: matching words or lists of
// required words against the words of a text (the library's term for such
// filter words is "insult"), pulling an option such as "-force" out of an
// argument line, removing unwanted words, '*' wildcard matching, a checked
// string copy, and a space-separated keyword list.
//
// Word comparisons follow wordcmp, prefix tests the two-argument is_abbrev
// (both limited to words under 400 bytes). Text results go into a Buffer and
// are cut silently at its capacity. Null arguments give neutral results;
// empty texts and words never match. Stateless and thread-safe.
#ifndef VANDREL_CORE_ABBREV_H
#define VANDREL_CORE_ABBREV_H

#include "core/buffer.h"

// 1 when word's first word is a case-insensitive prefix of some word of text.
int insult_abbrev(const char* text, const char* word);
// 1 when every word of list is a prefix of some word of text; a null list
// gives 1, a null text 0.
int allword_abbrev(const char* text, const char* list);
// 1 when word's first word equals some word of text.
int insultcmp(const char* text, const char* word);
// 1 when every word of list equals some word of text; null arguments give 0.
int allword_required_insultcmp(const char* text, const char* list);
// The same as multiword_wordcmp.
int multiword_insultcmp(const char* word, const char* list);

// Option flags of extract_string_option.
enum {
  EXTRACT_OPTION_FIRST = 1,   // the option may be the first word
  EXTRACT_OPTION_LAST = 2,    // the option may be the last word
  EXTRACT_OPTION_ANY = 4,     // the option may be any word
  EXTRACT_OPTION_ABBREV = 8   // the option may be abbreviated
};
// Clears out; 1 when the option was found (out then holds the rest of the
// text without it), else 0 (out holds the text's words rejoined with flag 4,
// empty otherwise).
int extract_string_option(const char* text, Buffer& out, const char* option, int flags);
// The option anywhere, abbreviations allowed. *found (when given) is set.
// Returns out's text (null when it is empty) when found, text itself when
// not, null for a null or empty text.
const char* extract_string_flag(const char* text, Buffer& out, const char* flag, int* found);
// "force" as the last word, else "-force" anywhere (abbreviable); results as
// extract_string_flag, except that a trailing "force" gives out's text even
// when empty.
const char* extract_force_flag(const char* text, Buffer& out, int* found);
// Appends text to out (not cleared first) and removes every occurrence of
// every word of list from it.
void remove_string_chaff(const char* text, Buffer& out, const char* list);
// 1 when the whole text matches pattern; '*' is the only wildcard; bytes
// are compared exactly.
int zarn_wildcard_string_match(const char* text, const char* pattern);
// Copies src with its NUL into dst of size bytes; 1 when it fitted.
// Otherwise dst holds the first size - 1 bytes and the overflow is reported
// (flags 4, code 1), as are null arguments and a size below 1.
int safe_strcpy(char* dst, const char* src, int size);
// Adds keyword's first word at the front of the heap list *list (words
// separated by single spaces), removes it when present, or frees the whole
// list for keyword "NULL". Returns a status message (static text), or null
// for a null argument (reported).
const char* add_remove_keyword_line(const char* keyword, char** list);

#endif
