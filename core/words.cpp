// Word and argument scanning.
#include "core/words.h"

#include <cstdlib>

#include "client/debug_log.h"

namespace {
// Positions of a word that the comparing functions examine.
const int word_limit = 400;

inline bool is_separator(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool ends_word(unsigned char c) { return c == '\0' || is_separator(c); }
// Only the 26 ASCII capitals change: 'A' (65) becomes 'a' (97). Bytes from 128 up pass through as
// they are, whatever the locale.
inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
// Folded, with a separator read as the end of the word.
inline unsigned char word_byte(unsigned char c) { return is_separator(c) ? 0 : fold(c); }

inline const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The next_arg scan on a non-null string.
const char* scan_next_word(const char* s) {
  const unsigned char* p = bytes(s);
  while (is_separator(*p)) ++p;
  // A string that is empty or all separators has no first word, so there is no second one either.
  if (!*p) return nullptr;
  while (!ends_word(*p)) ++p;
  while (is_separator(*p)) ++p;
  // Separators after the only word lead here: "look  " gives null, not a pointer to the NUL.
  if (!*p) return nullptr;
  return reinterpret_cast<const char*>(p);
}

// Both pointers must be non-null; the callers check that.
int words_equal(const char* a, const char* b) {
  const unsigned char* p = bytes(a);
  const unsigned char* q = bytes(b);
  for (int k = 0; k < word_limit; ++k) {
    unsigned char x = word_byte(p[k]);
    // Tested before the end test, so "go" against "gone" fails at k = 2 (0 against 'n'). It also
    // stops the scan at the first NUL of either string.
    if (x != word_byte(q[k])) return 0;
    // Both words end here, so two empty words are equal.
    if (!x) return 1;
  }
  return 0;
}

// The abbreviation scan of both is_abbrev forms; min_length <= 0 lets any
// prefix count.
int abbreviation_length(const char* abbrev, const char* text, int min_length) {
  const unsigned char* a = bytes(abbrev);
  const unsigned char* t = bytes(text);
  // An empty abbreviation matches nothing (and the scan must not go past
  // either NUL).
  if (!a[0] || fold(a[0]) != fold(t[0])) return 0;
  for (int k = 1; k < word_limit; ++k) {
    if (ends_word(a[k])) {
      // k is now the abbreviation's length. With min_length 3 and text "north", "nor" gives 3 and
      // "no" gives 0, but "no" against the text "no" gives 2.
      if (min_length <= 0 || k >= min_length || ends_word(t[k])) return k;
      return 0;
    }
    // a[k] is a word byte here, so a text that has ended differs from it: "northern" against
    // "north" stops at k = 5, before reading past the NUL.
    if (fold(a[k]) != fold(t[k])) return 0;
  }
  return 0;
}
}  // namespace

int is_int(const char* s, int* value) {
  if (!s) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  bool accepted;
  if (c == '+') {
    accepted = true;
  } else if (c == '-') {
    // A lone '-' is refused, while a lone '+' is accepted above and stores 0. Reading s[1] is in
    // bounds because s[0] is not the NUL.
    accepted = s[1] >= '0' && s[1] <= '9';
  } else {
    accepted = c >= '0' && c <= '9';
  }
  if (!accepted) return 0;
  // atoi stops at the first non-digit, so "12abc" is accepted and stores 12.
  if (value) *value = std::atoi(s);
  return 1;
}

const char* next_arg(const char* s) {
  if (!s) {
    library_code_notify("Error in next_arg(), NULL pointer passed in.", 256, 1);
    return nullptr;
  }
  return scan_next_word(s);
}

const char* next_arg_eol(const char* s) {
  if (!s) {
    library_code_notify("Error in next_arg_eol(), NULL pointer passed in.", 256, 1);
    return nullptr;
  }
  const unsigned char* p = bytes(s);
  while (*p == ' ') ++p;
  if (*p == '\n' || !*p) return nullptr;
  while (*p && *p != '\n' && *p != ' ') ++p;
  while (*p == ' ') ++p;
  // For "look \nnorth" this gives null, where next_arg would cross the line feed and return
  // "north".
  if (*p == '\n' || !*p) return nullptr;
  return reinterpret_cast<const char*>(p);
}

const char* last_arg(const char* s) {
  if (!s) {
    library_code_notify("Error in last_arg(), NULL pointer passed in.", 256, 1);
    return nullptr;
  }
  const char* current = s;
  // Each scan starts at the word found before and moves forward, so the loop ends: "a b c" steps
  // to "b c", then to "c".
  for (const char* next; (next = scan_next_word(current)) != nullptr;) current = next;
  return current;
}

int wordcmp(const char* a, const char* b) {
  if (!a || !b) return 0;
  return words_equal(a, b);
}

int multiword_wordcmp(const char* word, const char* list) {
  if (!word || !list) return 0;
  // No word is copied out of the list: the comparison stops at the separator after p's word.
  for (const char* p = list; p; p = scan_next_word(p)) {
    if (words_equal(word, p)) return 1;
  }
  return 0;
}

int is_abbrev(const char* abbrev, const char* text) {
  if (!abbrev || !text) return 0;
  return abbreviation_length(abbrev, text, 0);
}

int is_abbrev(const char* abbrev, const char* text, int min_length) {
  if (!abbrev || !text) return 0;
  return abbreviation_length(abbrev, text, min_length);
}

int multiword_is_abbrev(const char* abbrev, const char* list, int min_length) {
  if (!abbrev || !list) return 0;
  for (const char* p = list; p; p = scan_next_word(p)) {
    if (abbreviation_length(abbrev, p, min_length)) return 1;
  }
  return 0;
}

int switch_abbrev(const char* argument, const char* switch_name) {
  if (!argument || !switch_name || !switch_name[0]) return 0;
  const char* a = argument;
  const char* n = switch_name;
  if (*n == '-') {
    // A name with its own dashes needs them in the argument: "-h" for "--help" uses up one dash,
    // then fails below on 'h' against '-'.
    if (*a != '-') return 0;
    // The runs of leading dashes must have the same length.
    while (*n == '-' && *a == *n) {
      ++a;
      ++n;
    }
  } else {
    // A name without dashes takes exactly one in the argument, so "--he" does not match "help".
    if (a[0] != '-' || a[1] == '-') return 0;
    ++a;
  }
  if (*a != *n) return 0;
  // The bytes are equal here, so both strings have ended together, as with "--" for the name "--".
  if (!*a) return 1;
  ++a;
  ++n;
  while (*n && *a == *n) {
    ++a;
    ++n;
  }
  // The argument must end where the matching stopped: "-he 5" matches "help", "-hex" does not.
  return (*a == '\0' || *a == ' ') ? 1 : 0;
}
