// fuzz-deps: core client os
// The word scanners, comparisons and abbreviation functions over arbitrary
// strings. The input is split at its first NUL into a text and a word (or
// list); every function runs on both and the results are checked against
// the properties that hold for all inputs: scanner results lie inside their
// argument, comparisons are symmetric where they should be, lengths never
// pass the end of a string.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "core/abbrev.h"
#include "core/words.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
void check_inside(const char* result, const std::string& s) {
  if (result) check(result >= s.c_str() && result <= s.c_str() + s.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (disable_library_code_notify(), true);
  (void)quiet;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string text = input.substr(0, cut);
  std::string word = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  word = word.substr(0, word.find('\0'));
  const char* t = text.c_str();
  const char* w = word.c_str();

  int value = 0;
  is_int(t, &value);
  check_inside(next_arg(t), text);
  check_inside(next_arg_eol(t), text);
  const char* last = last_arg(t);
  check(last != nullptr);
  check_inside(last, text);
  int visited = 0;
  for (const char* p = next_arg(t); p; p = next_arg(p)) check(++visited <= static_cast<int>(text.size()));

  check(wordcmp(t, w) == wordcmp(w, t));
  check(wordcmp(t, t) == (std::strcspn(t, " \t\n") < 400));
  multiword_wordcmp(t, w);
  multiword_wordcmp(w, t);
  int n = is_abbrev(w, t);
  check(n >= 0 && n <= static_cast<int>(word.size()) && n <= static_cast<int>(text.size()));
  check(is_abbrev(w, t, 0) == n);
  int m = is_abbrev(w, t, 3);
  check(m == 0 || m == n);
  multiword_is_abbrev(w, t, static_cast<int>(size % 5));
  switch_abbrev(t, w);
  switch_abbrev(w, t);

  insult_abbrev(t, w);
  insultcmp(t, w);
  allword_abbrev(t, w);
  allword_required_insultcmp(t, w);
  Buffer out;
  int flags = size > 0 ? data[0] & 15 : 0;
  extract_string_option(t, out, w, flags);
  check(out.length() <= 6000);
  check(std::strlen(out.text()) <= 5999);
  int found = 0;
  extract_string_flag(t, out, w, &found);
  extract_force_flag(t, out, &found);
  Buffer chaff;
  remove_string_chaff(t, chaff, w);
  check(std::strlen(chaff.text()) <= 5999);
  zarn_wildcard_string_match(t, w);
  if (!std::strchr(t, '*')) check(zarn_wildcard_string_match(t, t) == 1);
  char small[8];
  safe_strcpy(small, t, static_cast<int>(sizeof small));
  check(std::strlen(small) < sizeof small);
  char* list = word.empty() ? nullptr : strdup(w);
  add_remove_keyword_line(t, &list);
  free(list);
  return 0;
}
