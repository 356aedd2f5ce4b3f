// Word and argument scanning over NUL-terminated 8-bit strings, in place:
// nothing here copies, allocates or modifies its input. Scanners return
// pointers into the string they were given.
//
// Separators are space, tab and line feed; a word is a maximal run of other
// bytes up to the NUL (carriage return is a word byte). Comparisons fold
// only 'A'..'Z' and examine at most 400 positions of a word: a word of 400
// or more bytes never compares equal and never matches as an abbreviation.
// Comparisons give 0 for null arguments; the scanners report a null string
// (flags 0x100, code 1) and give null. Stateless and thread-safe.
#ifndef VANDREL_CORE_WORDS_H
#define VANDREL_CORE_WORDS_H

// 1 when s starts like an integer (a digit, '-' and a digit, or '+'); then
// *value (when value is not null) receives atoi(s). 0 leaves *value alone.
int is_int(const char* s, int* value);
// Start of the second word of s, or null when there is none.
const char* next_arg(const char* s);
// Start of the second word on s's first line (spaces separate; a tab is a
// word byte; a line feed ends the line), or null.
const char* next_arg_eol(const char* s);
// Start of the last word (with whatever follows it), or s itself when it
// holds fewer than two words; null only for a null s.
const char* last_arg(const char* s);
// 1 when the first words of a and b are equal ignoring ASCII case.
int wordcmp(const char* a, const char* b);
// 1 when word's first word equals any word of list ("-h --help").
int multiword_wordcmp(const char* word, const char* list);
// The length of abbrev's first word when it is a case-insensitive prefix of
// text, else 0. Empty abbreviations never match.
int is_abbrev(const char* abbrev, const char* text);
// As above, but an abbreviation shorter than min_length only counts when it
// spells text's whole first word (min_length <= 0: any prefix counts).
int is_abbrev(const char* abbrev, const char* text, int min_length);
// 1 when the three-argument is_abbrev matches at any word of list.
int multiword_is_abbrev(const char* abbrev, const char* list, int min_length);
// 1 when the command-line argument is the switch name, or a prefix of it,
// written with the right dashes ("-he" for "help", "--h" for "--help");
// exact case. An empty switch name matches nothing.
int switch_abbrev(const char* argument, const char* switch_name);

#endif
