// Word-list matching, option extraction, wildcards, checked copies and
// keyword lists, from tables of cases.
#include "core/abbrev.h"

#include <gtest/gtest.h>

#include <string>

#include "client/debug_log.h"
#include "tests/core/log_capture.h"

namespace {

// Makes possibly null strings comparable by content: EXPECT_EQ on two char pointers would compare
// addresses, and building a std::string from null is undefined. The quotes keep null apart from an
// empty text, which shows as ''.
std::string show(const char* p) { return p ? "'" + std::string(p) + "'" : std::string("<null>"); }

// Both functions look for the word anywhere in the text and ignore case. insult_abbrev accepts a
// text word that merely starts with it, while insultcmp needs the whole word. So "stup" finds
// "stupidhead" only as an abbreviation, and "wordy" is not found in the shorter "word". A carriage
// return is not a separator: "end\r" stays one word, which "end" abbreviates but does not equal.
TEST(Abbrev, WordListMatching) {
  const struct {
    const char* text;
    const char* word;
    int abbrev;    // insult_abbrev
    int equal;     // insultcmp
  } rows[] = {
      {"you are a stupidhead", "stupid", 1, 0},
      {"you are STUPID", "stupid", 1, 1},
      {"you stupidhead", "stup", 1, 0},
      {"  leading\tseparators", "leading", 1, 1},
      {"word", "wordy", 0, 0},
      {"a b c", "c d", 1, 1},  // only the first word of `word` counts
      {"", "x", 0, 0},
      {"x", "", 0, 0},
      {"  ", "", 0, 0},
      {"end\r", "end", 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.word);
    EXPECT_EQ(r.abbrev, insult_abbrev(r.text, r.word));
    EXPECT_EQ(r.equal, insultcmp(r.text, r.word));
  }
  EXPECT_EQ(0, insult_abbrev(nullptr, "a"));
  EXPECT_EQ(0, insult_abbrev("a", nullptr));
  EXPECT_EQ(0, insultcmp(nullptr, "a"));
  EXPECT_EQ(0, insultcmp("a", nullptr));
}

// Each word of the list has to be found in the text, in whatever order. With "wo th", "wo" begins
// "wolf" and "th" begins "the", so the abbreviating form gives 1 and the whole-word form gives 0.
TEST(Abbrev, AllWordsOfAList) {
  const struct {
    const char* text;
    const char* list;
    int abbrev;    // allword_abbrev
    int required;  // allword_required_insultcmp
  } rows[] = {
      {"the big bad wolf", "bad wolf", 1, 1},
      {"the big bad wolf", "WOLF the", 1, 1},
      {"the big bad wolf", "wo th", 1, 0},
      {"the big bad wolf", "bad fox", 0, 0},
      {"the big bad wolf", "", 0, 0},  // a list without words matches nothing
      {"", "a", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.list);
    EXPECT_EQ(r.abbrev, allword_abbrev(r.text, r.list));
    EXPECT_EQ(r.required, allword_required_insultcmp(r.text, r.list));
  }
  // A null list is not the same as an empty one here: allword_abbrev gives 1 for null but 0 for
  // "", while allword_required_insultcmp gives 0 for both.
  EXPECT_EQ(1, allword_abbrev("text", nullptr));
  EXPECT_EQ(0, allword_required_insultcmp("text", nullptr));
  EXPECT_EQ(0, allword_abbrev(nullptr, "a"));
  EXPECT_EQ(0, allword_required_insultcmp(nullptr, "a"));
  // One matching word of the list is enough here, but it must match whole, ignoring case.
  EXPECT_EQ(1, multiword_insultcmp("--HELP", "-h --help"));
  EXPECT_EQ(0, multiword_insultcmp("--hel", "-h --help"));
}

// The flags are bits: 1 tries the first word, 2 the last, 4 words at any position, and 8 added to
// 4 also accepts abbreviations, so "-f" matches "-force" under 12 but not under 4. A lone "-" does
// not count as an abbreviation. When the search under 4 fails, out still gets the text with its
// words rejoined by single spaces; when only the first word is tried and fails, out ends up empty.
TEST(Abbrev, ExtractStringOption) {
  const struct {
    const char* text;
    const char* option;
    int flags;
    int result;
    const char* out;
  } rows[] = {
      {"-force now please", "-force", 1, 1, "now please"},
      {"-force", "-force", 1, 1, ""},
      {"--force now", "-force", 1, 1, "now"},
      {"now -force", "-force", 1, 0, ""},
      {"do it -force", "-force", 2, 1, "do it"},
      {"do it\t -force  ", "-force", 2, 1, "do it"},
      {"-force", "-force", 2, 1, ""},
      {"do\nit\n-force", "-force", 2, 1, ""},  // only spaces and tabs cut
      {"do  -f  it", "-force", 12, 1, "do it"},
      {"do it", "-force", 12, 0, "do it"},
      {"do  it  now", "-force", 4, 0, "do it now"},
      {"a -force b  c", "-force", 4, 1, "a b  c"},
      {"a -f b", "-force", 4, 0, "a -f b"},
      {"a -FORCE b", "-force", 4, 1, "a b"},
      {"a - b", "-force", 12, 0, "a - b"},
      {"a - b", "-", 12, 1, "a b"},
      {"a -x b", "-force", 12, 0, "a -x b"},
      {"a -forcex b", "-force", 12, 0, "a -forcex b"},
      {"look at me", "at", 4, 1, "look me"},
      {"look a me", "at", 12, 1, "look me"},     // 'a' abbreviates "at"
      {"look at me", "a", 12, 0, "look at me"},  // "at" is longer than "a"
      {"  -force x", "-force", 1, 1, "x"},
      {"  one two", "-force", 4, 0, "one two"},
      {"", "-force", 15, 0, ""},
      {"   ", "-force", 15, 0, ""},
      {"-force", "-force", 0, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "' " + r.option + " " + std::to_string(r.flags));
    Buffer out;
    // Leftover content shows that the call replaces what the buffer held, even when it finds no
    // option.
    out.append("stale");
    EXPECT_EQ(r.result, extract_string_option(r.text, out, r.option, r.flags));
    EXPECT_STREQ(r.out, out.text());
    // The stored length is checked separately, since comparing the text alone would not notice a
    // length that disagrees with the terminator.
    EXPECT_EQ(static_cast<int>(std::string(r.out).size()), out.length());
  }
  Buffer out;
  EXPECT_EQ(0, extract_string_option(nullptr, out, "-force", 15));
  EXPECT_EQ(0, extract_string_option("a", out, nullptr, 15));
}

TEST(Abbrev, ExtractionStaysWithinTheBuffer) {
  // A last-word cut of a text longer than the buffer works on the kept text.
  std::string words;
  while (words.size() < 7000) words += "word ";
  // The text is 7006 characters: 1400 times "word " and then the option. The option lies beyond
  // what the buffer can hold, yet it must still be recognised as the last word.
  std::string text = words + "-force";
  Buffer out;
  EXPECT_EQ(1, extract_string_option(text.c_str(), out, "-force", 2));
  EXPECT_LT(out.length(), 5999);
  EXPECT_EQ(static_cast<size_t>(out.length()), std::string(out.text()).size());
  // A rejoined word list fills the buffer a character at a time.
  EXPECT_EQ(0, extract_string_option(words.c_str(), out, "-force", 4));
  // 5999 characters are the most the buffer keeps. That is 1199 times "word " plus "word", so the
  // expected prefix ends on a full word.
  EXPECT_EQ(5999, out.length());
  EXPECT_EQ(words.substr(0, 5999), out.text());
}

// Without a flag the input pointer itself comes back; with one, the remaining words do. The force
// variant also takes a bare "force" as the last word. If nothing remains, "force" gives an empty
// string but "-force" gives null, so a caller has to handle both.
TEST(Abbrev, ExtractFlags) {
  const struct {
    const char* text;
    const char* result;  // null for a null result; "=" for the text itself
    int found;
  } force_rows[] = {
      {"attack orc force", "attack orc", 1},
      {"attack orc FORCE", "attack orc", 1},
      {"attack -fo orc", "attack orc", 1},
      {"attack --force orc", "attack orc", 1},
      {"attack orc", "=", 0},
      {"force", "", 1},
      {"-force", nullptr, 1},
      {"", nullptr, 0},
  };
  for (const auto& r : force_rows) {
    SCOPED_TRACE(r.text);
    Buffer out;
    // Starting from a value that is neither 0 nor 1 exposes a call that leaves found unwritten.
    int found = 7;
    const char* got = extract_force_flag(r.text, out, &found);
    if (r.result && std::string(r.result) == "=") {
      // Compares addresses on purpose: an equal copy of the text would not pass.
      EXPECT_EQ(r.text, got);
    } else {
      EXPECT_EQ(show(r.result), show(got));
    }
    EXPECT_EQ(r.found, found);
    // A null found pointer is allowed. This second call reuses out, which got may point into, but
    // the same input leaves the same words there.
    EXPECT_EQ(show(extract_force_flag(r.text, out, nullptr)), show(got));
  }
  Buffer out;
  int found = 7;
  EXPECT_EQ(nullptr, extract_force_flag(nullptr, out, &found));
  EXPECT_EQ(0, found);

  // Kept in a variable so that the "-loud" case below can check for the very same pointer.
  const char* text = "cast -quiet spell";
  EXPECT_STREQ("cast spell", extract_string_flag(text, out, "-quiet", &found));
  EXPECT_EQ(1, found);
  EXPECT_STREQ("cast spell", extract_string_flag("cast -q spell", out, "-quiet", &found));
  EXPECT_EQ(text, extract_string_flag(text, out, "-loud", &found));
  EXPECT_EQ(0, found);
  // Null is returned both for a text that was just the flag and for an empty text; only found, 1
  // or 0, tells them apart.
  EXPECT_EQ(nullptr, extract_string_flag("-quiet", out, "-quiet", &found));
  EXPECT_EQ(1, found);
  EXPECT_EQ(nullptr, extract_string_flag("", out, "-quiet", &found));
  EXPECT_EQ(0, found);
  EXPECT_EQ(nullptr, extract_string_flag(nullptr, out, "-quiet", nullptr));
}

// Words on the list are dropped wherever they occur, ignoring case, and the rest are joined by
// single spaces. The result is appended to the buffer, unlike extract_string_option, which
// replaces its content: "> " followed by "keep" gives "> keep". A null text is written as
// "(null)".
TEST(Abbrev, RemoveStringChaff) {
  const struct {
    const char* text;
    const char* list;
    const char* before;
    const char* out;
  } rows[] = {
      {"the big bad wolf", "big bad", "", "the wolf"},
      {"BIG the big wolf big", "big", "", "the wolf"},
      {"run --x now -x", "-x", "", "run now"},
      {"nothing here", "absent", "", "nothing here"},
      {"keep", nullptr, "> ", "> keep"},
      {nullptr, nullptr, "", "(null)"},
      {"a b", "", "", "a b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    Buffer out;
    out.append(r.before);
    remove_string_chaff(r.text, out, r.list);
    EXPECT_STREQ(r.out, out.text());
  }
}

// Matching is case-sensitive and must cover the whole text; a star may stand for nothing. A star
// cannot settle for the first fit: for "abab" and "*ab", stopping at the first "ab" leaves "ab"
// over, so it has to stretch to the second. One X cannot serve two X's in the pattern, so "aXb"
// fails "*X*X*".
TEST(Abbrev, WildcardMatch) {
  const struct {
    const char* text;
    const char* pattern;
    int result;
  } rows[] = {
      {"file.txt", "*.txt", 1}, {"file.TXT", "*.txt", 0}, {"abab", "*ab", 1},
      {"abc", "a**c", 1},       {"abc", "a*c", 1},        {"ac", "a*c", 1},
      {"abcd", "a*c", 0},       {"anything", "*", 1},     {"", "*", 1},
      {"", "", 1},              {"a", "", 0},             {"", "a", 0},
      {"abc", "abc", 1},        {"abc", "ab", 0},         {"ab", "abc", 0},
      {"a-b-c-d", "a*b*d", 1},  {"a-b-c", "a*c*d", 0},    {"xyzxyz", "*z*z", 1},
      {"aXbXc", "*X*X*", 1},    {"aXb", "*X*X*", 0},      {"abc", "*b", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " ~ " + r.pattern);
    EXPECT_EQ(r.result, zarn_wildcard_string_match(r.text, r.pattern));
  }
  EXPECT_EQ(0, zarn_wildcard_string_match(nullptr, "*"));
  EXPECT_EQ(0, zarn_wildcard_string_match("a", nullptr));
}

TEST(Abbrev, SafeStrcpy) {
  // Drops messages logged earlier, so that the exact comparisons below see just this test's
  // output.
  core_test::take_log();
  char six[6] = "zzzzz";
  // The size counts the terminator: five letters and the null fill six bytes exactly.
  EXPECT_EQ(1, safe_strcpy(six, "hello", 6));
  EXPECT_STREQ("hello", six);
  char five[5];
  // One byte short, the copy keeps four letters and a terminator, returns 0 and logs the full
  // source.
  EXPECT_EQ(0, safe_strcpy(five, "hello", 5));
  EXPECT_STREQ("hell", five);
  EXPECT_EQ("Error in safe_strcpy(), src overflow. String was: ->hello<-\n", core_test::take_log());

  EXPECT_EQ(0, safe_strcpy(nullptr, "x", 5));
  EXPECT_EQ(0, safe_strcpy(six, "x", 0));
  EXPECT_EQ(0, safe_strcpy(six, nullptr, 6));
  // A null source empties the destination, so the earlier "hello" does not survive the failed
  // call.
  EXPECT_STREQ("", six);
  EXPECT_EQ(
      "Error in safe_strcpy(), NULL dest.\n"
      "Error in safe_strcpy(), dest too short.\n"
      "Error in safe_strcpy(), NULL src.\n",
      core_test::take_log());
  char one[1];
  EXPECT_EQ(1, safe_strcpy(one, "", 1));
}

// The steps share one list, so each row depends on the row before it and their order matters. A
// new keyword goes to the front, and just its first word is used: "goblin king" adds "goblin". A
// keyword already present as a whole word, ignoring case, is removed instead, so "orc2" is added
// beside "orc". Removing the last keyword leaves a null pointer, not an empty string.
TEST(Abbrev, KeywordList) {
  core_test::take_log();
  char* list = nullptr;
  const struct {
    const char* keyword;
    const char* status;
    const char* list;  // afterwards; null for none
  } steps[] = {
      {"orc", "Keyword added.", "orc"},
      {"troll", "Keyword added.", "troll orc"},
      {"goblin king", "Keyword added.", "goblin troll orc"},
      {"ORC", "Keyword removed.", "goblin troll"},
      {"goblin", "Keyword removed.", "troll"},
      {"troll", "Keyword removed.", nullptr},
      {"orc", "Keyword added.", "orc"},
      {"orc2", "Keyword added.", "orc2 orc"},
      {"null", "List deleted.", nullptr},
      {"NULL", "List is already empty.", nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.keyword);
    EXPECT_STREQ(s.status, add_remove_keyword_line(s.keyword, &list));
    EXPECT_EQ(show(s.list), show(list));
  }
  // Every occurrence goes.
  list = zarn_string_dup("a b a c a");
  EXPECT_STREQ("Keyword removed.", add_remove_keyword_line("A", &list));
  EXPECT_STREQ("b c", list);
  // Takes the pointer's address because it also resets list to null, which the calls below rely
  // on.
  zarn_string_free(&list);
  EXPECT_EQ("", core_test::take_log());

  EXPECT_EQ(nullptr, add_remove_keyword_line(nullptr, &list));
  EXPECT_EQ(nullptr, add_remove_keyword_line("orc", nullptr));
  // A keyword without a word in it is refused and logged, and the list stays null.
  EXPECT_EQ(nullptr, add_remove_keyword_line(" ", &list));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(
      "Error in add_remove_keyword_line(), null dest?\n"
      "Error in add_remove_keyword_line(), null dest?\n"
      "Error in add_remove_keyword_line(), empty keyword.\n",
      core_test::take_log());
}

}  // namespace
