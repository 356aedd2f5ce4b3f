// Word-list matching, option extraction, wildcard matching, checked copies
// and keyword lists.
#include "core/abbrev.h"

#include <cstring>

#include "client/debug_log.h"
#include "core/words.h"

namespace {
const int word_limit = 400;

inline bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool ends_word(char c) { return c == '\0' || is_separator(c); }
inline unsigned char fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

// The first word of s (leading separators skipped), or null when s holds no
// word. Texts and lists are visited word by word from here.
const char* first_word(const char* s) {
  while (is_separator(*s)) ++s;
  return *s ? s : nullptr;
}
// The word after the one at s, or null.
const char* following_word(const char* s) { return next_arg(s); }

// 1 when test(list word, text word) holds for some word of text.
template <typename Test>
int any_word_of(const char* text, const char* word, Test test) {
  for (const char* p = first_word(text); p; p = following_word(p)) {
    if (test(word, p)) return 1;
  }
  return 0;
}

int abbreviates(const char* word, const char* position) { return is_abbrev(word, position) != 0; }
int equals(const char* word, const char* position) { return wordcmp(position, word); }

// Every word of list passes test against some word of text; a list with no
// word matches nothing.
template <typename Test>
int every_word_of(const char* text, const char* list, Test test) {
  const char* w = first_word(list);
  if (!w) return 0;
  for (; w; w = following_word(w)) {
    if (!any_word_of(text, w, test)) return 0;
  }
  return 1;
}

// Appends the word at s (bytes up to the first separator) a byte at a time.
void append_word(Buffer& out, const char* s) {
  for (; !ends_word(*s); ++s) out.append_char(*s);
}

// Does the word at `word` name the option? flags as extract_string_option.
int check_string_option(const char* word, const char* option, int flags) {
  if (!word || !option) return 0;
  // An empty word names no option (and has no second byte to compare).
  if (ends_word(word[0])) return 0;
  if (option[0] == '-' && wordcmp(word + 1, option)) return 1;
  if (flags & EXTRACT_OPTION_ABBREV) {
    if (option[0] != '-') return is_abbrev(word, option) ? 1 : 0;
    if (word[0] != '-') return 0;
    for (int k = 1; k < word_limit; ++k) {
      if (ends_word(word[k])) {
        if (k >= 2) return 1;
        return ends_word(option[1]) ? 1 : 0;
      }
      if (fold(word[k]) != fold(option[k])) return 0;
    }
    return 0;
  }
  return wordcmp(word, option);
}

// Start of the last run of spaces and tabs in s that is followed by more
// text, or 0 when there is none.
int last_gap_before_text(const char* s, int length) {
  int i = length;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  while (i > 0 && s[i - 1] != ' ' && s[i - 1] != '\t') --i;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  return i;
}

const char* text_or_null(const Buffer& b) { return b.length() > 0 ? b.text() : nullptr; }
}  // namespace

int insult_abbrev(const char* text, const char* word) {
  if (!text || !word) return 0;
  return any_word_of(text, word, abbreviates);
}

int allword_abbrev(const char* text, const char* list) {
  if (!list) return 1;
  if (!text) return 0;
  return every_word_of(text, list, abbreviates);
}

int insultcmp(const char* text, const char* word) {
  if (!text || !word) return 0;
  return any_word_of(text, word, equals);
}

int allword_required_insultcmp(const char* text, const char* list) {
  if (!text || !list) return 0;
  return every_word_of(text, list, equals);
}

int multiword_insultcmp(const char* word, const char* list) { return multiword_wordcmp(word, list); }

int extract_string_option(const char* text, Buffer& out, const char* option, int flags) {
  out.clear();
  if (!text || !option) return 0;
  // The text is taken from its first word on: leading separators would
  // otherwise hide the first word from every test below.
  while (is_separator(*text)) ++text;

  if (flags & (EXTRACT_OPTION_FIRST | EXTRACT_OPTION_ANY)) {
    if (check_string_option(text, option, flags)) {
      const char* rest = next_arg(text);
      if (rest) out.append(rest);
      return 1;
    }
  }
  if (flags & (EXTRACT_OPTION_LAST | EXTRACT_OPTION_ANY)) {
    if (check_string_option(last_arg(text), option, flags)) {
      out.append(text);
      const char* kept = out.text();
      int stored = static_cast<int>(std::strlen(kept));
      out.truncate(last_gap_before_text(kept, stored));
      return 1;
    }
  }
  if (flags & EXTRACT_OPTION_ANY) {
    append_word(out, text);
    for (const char* w = next_arg(text); w; w = next_arg(w)) {
      if (check_string_option(w, option, flags)) {
        const char* rest = next_arg(w);
        if (rest) {
          out.append_char(' ');
          out.append(rest);
        }
        return 1;
      }
      out.append_char(' ');
      append_word(out, w);
    }
    return 0;
  }
  return 0;
}

const char* extract_string_flag(const char* text, Buffer& out, const char* flag, int* found) {
  if (found) *found = 0;
  if (!text || !*text) return nullptr;
  if (extract_string_option(text, out, flag, EXTRACT_OPTION_ANY | EXTRACT_OPTION_ABBREV)) {
    if (found) *found = 1;
    return text_or_null(out);
  }
  return text;
}

const char* extract_force_flag(const char* text, Buffer& out, int* found) {
  if (extract_string_option(text, out, "force", EXTRACT_OPTION_LAST)) {
    if (found) *found = 1;
    return out.text();
  }
  return extract_string_flag(text, out, "-force", found);
}

void remove_string_chaff(const char* text, Buffer& out, const char* list) {
  out.append(text);
  if (!list) return;
  Buffer scratch;
  for (const char* word = first_word(list); word; word = following_word(word)) {
    while (extract_string_option(out.text(), scratch, word, EXTRACT_OPTION_ANY)) out = scratch;
  }
}

int zarn_wildcard_string_match(const char* text, const char* pattern) {
  if (!text || !pattern) return 0;
  const char* t = text;
  const char* p = pattern;
  // Up to the first '*' the two agree byte for byte.
  while (*p != '*') {
    if (*p != *t) return 0;
    if (!*p) return 1;
    ++p;
    ++t;
  }
  for (;;) {
    while (*p == '*') ++p;
    if (!*p) return 1;
    size_t segment = 0;
    while (p[segment] && p[segment] != '*') ++segment;
    if (!p[segment]) {
      // The last segment must match the end of the text.
      size_t rest = std::strlen(t);
      return (rest >= segment && std::memcmp(t + rest - segment, p, segment) == 0) ? 1 : 0;
    }
    // A segment between stars is taken at its leftmost occurrence.
    for (;; ++t) {
      size_t k = 0;
      while (k < segment && t[k] == p[k]) ++k;
      if (k == segment) break;
      if (!*t) return 0;
    }
    t += segment;
    p += segment;
  }
}

int safe_strcpy(char* dst, const char* src, int size) {
  if (!dst) {
    library_code_notify("Error in safe_strcpy(), NULL dest.", 4, 1);
    return 0;
  }
  if (size <= 0) {
    library_code_notify("Error in safe_strcpy(), dest too short.", 4, 1);
    return 0;
  }
  if (!src) {
    dst[0] = '\0';
    library_code_notify("Error in safe_strcpy(), NULL src.", 4, 1);
    return 0;
  }
  for (int i = 0; i < size; ++i) {
    dst[i] = src[i];
    if (!src[i]) return 1;
  }
  dst[size - 1] = '\0';
  Buffer message;
  message.append("Error in safe_strcpy(), src overflow. String was: ->");
  message.append(src);
  message.append("<-");
  library_code_notify(message.text(), 4, 1);
  return 0;
}

const char* add_remove_keyword_line(const char* keyword, char** list) {
  if (!list || !keyword) {
    library_code_notify("Error in add_remove_keyword_line(), null dest?", 4, 1);
    return nullptr;
  }
  if (ends_word(keyword[0])) {
    library_code_notify("Error in add_remove_keyword_line(), empty keyword.", 4, 1);
    return nullptr;
  }
  if (wordcmp(keyword, "NULL")) {
    if (!*list) return "List is already empty.";
    zarn_string_free(list);
    return "List deleted.";
  }
  Buffer text;
  if (*list && any_word_of(*list, keyword, equals)) {
    for (const char* w = first_word(*list); w; w = following_word(w)) {
      if (wordcmp(w, keyword)) continue;
      if (text.length() > 0) text.append_char(' ');
      append_word(text, w);
    }
    zarn_string_free(list);
    if (text.length() > 0) *list = zarn_string_dup(text.text());
    return "Keyword removed.";
  }
  append_word(text, keyword);
  if (*list) {
    text.append(" ");
    text.append(*list);
  }
  zarn_string_free(list);
  *list = zarn_string_dup(text.text());
  return "Keyword added.";
}
