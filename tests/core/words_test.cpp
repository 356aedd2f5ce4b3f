// Word and argument scanning, from tables of cases.
#include "core/words.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/log_capture.h"

namespace {

// Rendering of a scanner's result: the rest of the string, or "<null>".
std::string rest(const char* p) { return p ? std::string(p) : std::string("<null>"); }

TEST(Words, IsInt) {
  // A digit or '+' at the start is enough, while '-' needs a digit behind it: "+x" is accepted as
  // 0 but "-x" is refused. Leading white space is refused, and reading stops at the first
  // character that is not a digit, so "12abc" gives 12.
  const struct {
    const char* text;
    int result;
    int value;  // when accepted
  } rows[] = {
      {"42", 1, 42},       {"-7", 1, -7},       {"-", 0, 0},        {"-x", 0, 0},
      {"+", 1, 0},         {"+x", 1, 0},        {"+12", 1, 12},     {"12abc", 1, 12},
      {"", 0, 0},          {" 5", 0, 0},        {"0", 1, 0},        {"007", 1, 7},
      {"9 10", 1, 9},      {"-0", 1, 0},        {"2147483647", 1, 2147483647},
      {"x1", 0, 0},        {"\n1", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // A marker value: refused text must leave the output untouched.
    int value = 12345;
    EXPECT_EQ(r.result, is_int(r.text, &value));
    EXPECT_EQ(r.result ? r.value : 12345, value);
    // The output may be null when only the yes or no answer is wanted.
    EXPECT_EQ(r.result, is_int(r.text, nullptr));
  }
  int value = 99;
  EXPECT_EQ(0, is_int(nullptr, &value));
  EXPECT_EQ(99, value);
}

TEST(Words, Scanners) {
  // The three scanners share one signature, so a single table can drive them. next_arg crosses
  // line ends to find the next word, next_arg_eol gives null once it meets a line feed, and
  // last_arg returns the whole string when there is no earlier word.
  const struct {
    const char* (*scan)(const char*);
    const char* name;
    const char* text;
    const char* expected;  // null for a null result
  } rows[] = {
      {next_arg, "next_arg", "alpha beta", "beta"},
      {next_arg, "next_arg", "  alpha\t\tbeta gamma", "beta gamma"},
      {next_arg, "next_arg", "alpha", nullptr},
      {next_arg, "next_arg", "alpha   ", nullptr},
      {next_arg, "next_arg", "", nullptr},
      {next_arg, "next_arg", "   ", nullptr},
      {next_arg, "next_arg", "a\rb c", "c"},
      {next_arg, "next_arg", "a\r\nb", "b"},
      {next_arg, "next_arg", "a\nb", "b"},
      {next_arg, "next_arg", "\xff\x80 \x01", "\x01"},
      {next_arg_eol, "next_arg_eol", "a b", "b"},
      {next_arg_eol, "next_arg_eol", "a\nb", nullptr},
      {next_arg_eol, "next_arg_eol", "a\tb c", "c"},
      {next_arg_eol, "next_arg_eol", " a  b", "b"},
      {next_arg_eol, "next_arg_eol", "a \nb", nullptr},
      {next_arg_eol, "next_arg_eol", "\na b", nullptr},
      {next_arg_eol, "next_arg_eol", "", nullptr},
      {next_arg_eol, "next_arg_eol", "a  ", nullptr},
      {last_arg, "last_arg", "a b c", "c"},
      {last_arg, "last_arg", "a b ", "b "},
      {last_arg, "last_arg", "  a", "  a"},
      {last_arg, "last_arg", "", ""},
      {last_arg, "last_arg", " \t ", " \t "},
      {last_arg, "last_arg", "one\ntwo\r", "two\r"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " '" + r.text + "'");
    const char* got = r.scan(r.text);
    // Compared as text, so a null result and a pointer to an empty string count as different
    // outcomes.
    EXPECT_EQ(rest(r.expected), rest(got));
    // The result points into the argument.
    if (got) {
      // One past the last character is allowed, since last_arg on an empty string returns its
      // terminator.
      EXPECT_TRUE(got >= r.text && got <= r.text + std::string(r.text).size());
    }
  }
}

TEST(Words, ScannersReportANullStringAsATrace) {
  core_test::take_log();
  // A null argument gives null without a message at the default level; the same call is logged
  // once the level is 3.
  EXPECT_EQ(nullptr, next_arg(nullptr));
  EXPECT_EQ("", core_test::take_log());
  core_test::LogLevel verbose(3);
  EXPECT_EQ(nullptr, next_arg(nullptr));
  EXPECT_EQ(nullptr, next_arg_eol(nullptr));
  EXPECT_EQ(nullptr, last_arg(nullptr));
  EXPECT_EQ(
      "Error in next_arg(), NULL pointer passed in.\n"
      "Error in next_arg_eol(), NULL pointer passed in.\n"
      "Error in last_arg(), NULL pointer passed in.\n",
      core_test::take_log());
}

TEST(Words, NextArgVisitsEveryLaterWord) {
  const char* line = "0123456789abcdef0123456789abcdef 1024 name with spaces\r";
  std::string seen;
  // Keeps the first letter of each word visited. The scan begins behind the first word, so 1024,
  // name, with and spaces give "1nws", and the trailing CR does not count as another word.
  for (const char* p = next_arg(line); p; p = next_arg(p)) seen += std::string(p, p + 1);
  EXPECT_EQ("1nws", seen);
}

// 399 characters is the longest word that can match. One of 400 is refused even against itself.
const std::string word399(399, 'w');
const std::string word400(400, 'w');

TEST(Words, Wordcmp) {
  // Only the first word of each text counts, so an empty string equals " x", whose first word is
  // empty. '[' and '{' differ by the same bit as 'A' and 'a', so folding case by that bit without
  // checking for letters would match them.
  const struct {
    std::string a, b;
    int result;
  } rows[] = {
      {"Content-Length: 5", "content-length:", 1},
      {"GET", "GETX", 0},
      {"GETX", "GET", 0},
      {"", " x", 1},
      {"\tx", "\ny", 1},
      {"abc", "ABC def", 1},
      {"end\r", "end", 0},  // the carriage return belongs to the word
      {"\xc9t\xc9", "\xe9t\xe9", 0},  // only ASCII letters fold
      {"[", "{", 0},
      {word399, word399, 1},
      {word399 + " x", word399 + "\ty", 1},
      {word400, word400, 0},
      {word399, word399 + "w", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("'" + r.a.substr(0, 20) + "' '" + r.b.substr(0, 20) + "'");
    EXPECT_EQ(r.result, wordcmp(r.a.c_str(), r.b.c_str()));
    // The comparison has to give the same answer with the arguments swapped.
    EXPECT_EQ(r.result, wordcmp(r.b.c_str(), r.a.c_str()));
  }
  EXPECT_EQ(0, wordcmp(nullptr, "a"));
  EXPECT_EQ(0, wordcmp("a", nullptr));
  // Two null pointers do not count as equal words.
  EXPECT_EQ(0, wordcmp(nullptr, nullptr));
}

TEST(Words, MultiwordWordcmp) {
  // The first word of word is looked up among the words of list, which are split at blanks, tabs
  // and line feeds. An empty word is found in " a", where nothing stands before the blank, but not
  // in "a b".
  const struct {
    const char* word;
    const char* list;
    int result;
  } rows[] = {
      {"--HELP", "-h --help", 1}, {"-x", "-h --help", 0},     {"post", "PUT POST", 1},
      {"-b", "-b --beta", 1},     {"--BETA", "-b --beta", 1}, {"--bet", "-b --beta", 0},
      {"chunked\r", "chunked", 0}, {"chunked x", "chunked", 1}, {"", " a", 1},
      {"", "a b", 0},             {"b", "a\tb\nc", 1},       {"c", "a\tb\nc", 1},
      {"a", "", 0},               {"x", "a b  ", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.word) + " in " + r.list);
    EXPECT_EQ(r.result, multiword_wordcmp(r.word, r.list));
  }
  EXPECT_EQ(0, multiword_wordcmp(nullptr, "a"));
  EXPECT_EQ(0, multiword_wordcmp("a", nullptr));
  EXPECT_EQ(1, multiword_wordcmp(word399.c_str(), ("x " + word399).c_str()));
  EXPECT_EQ(0, multiword_wordcmp(word400.c_str(), ("x " + word400).c_str()));
}

TEST(Words, IsAbbrev) {
  const struct {
    std::string abbrev, text;
    // The result is the number of characters matched, not just 1: "HTTP/" against "http/1.1 200
    // OK" gives 5. A complete word passes whatever the minimum, so "go" against "go home" gives 2
    // even when 400 is asked for, while "he" for "help" fails a minimum of 3.
    int two;    // two-argument form
    int min3;   // three-argument form, minimum length 3
    int min0;   // minimum length 0
    int min400; // minimum length 400
  } rows[] = {
      {"HTTP/", "http/1.1 200 OK", 5, 5, 5, 0},
      {"he", "help", 2, 0, 2, 0},
      {"help", "he", 0, 0, 0, 0},
      {"helpme", "help me", 0, 0, 0, 0},
      {"hel", "help", 3, 3, 3, 0},
      {"go", "go", 2, 2, 2, 2},
      {"go", "go home", 2, 2, 2, 2},
      {"go home", "gone", 2, 0, 2, 0},
      {"h", "Help", 1, 0, 1, 0},
      {"x", "help", 0, 0, 0, 0},
      {"", "help", 0, 0, 0, 0},
      {"", "", 0, 0, 0, 0},  // empty texts never match
      {"a", "", 0, 0, 0, 0},
      {"a\r", "a\rb", 2, 0, 2, 0},
      {word399, word399 + "tail", 399, 399, 399, 0},
      {word399, word399, 399, 399, 399, 399},
      {word400, word400, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("'" + r.abbrev.substr(0, 20) + "' '" + r.text.substr(0, 20) + "'");
    EXPECT_EQ(r.two, is_abbrev(r.abbrev.c_str(), r.text.c_str()));
    EXPECT_EQ(r.min3, is_abbrev(r.abbrev.c_str(), r.text.c_str(), 3));
    EXPECT_EQ(r.min0, is_abbrev(r.abbrev.c_str(), r.text.c_str(), 0));
    // A negative minimum behaves like 0.
    EXPECT_EQ(r.min0, is_abbrev(r.abbrev.c_str(), r.text.c_str(), -5));
    EXPECT_EQ(r.min400, is_abbrev(r.abbrev.c_str(), r.text.c_str(), 400));
  }
  EXPECT_EQ(0, is_abbrev(nullptr, "a"));
  EXPECT_EQ(0, is_abbrev("a", nullptr));
  EXPECT_EQ(0, is_abbrev(nullptr, "a", 1));
}

TEST(Words, MultiwordIsAbbrev) {
  const struct {
    const char* abbrev;
    const char* list;
    // The minimum applies to shortened words only: "-v" passes with 5 because it stands complete
    // in the list, while "ve" for "verbose" needs a minimum below 3. The result is 1 or 0, not a
    // length.
    int min;
    int result;
  } rows[] = {
      {"ver", "-v --verbose verbose", 3, 1}, {"ve", "-v --verbose verbose", 3, 0},
      {"ve", "-v --verbose verbose", 0, 1},  {"--verb", "-v --verbose", 0, 1},
      {"-v", "-v --verbose", 5, 1},          {"x", "a b c", 0, 0},
      {"b", "a\tbee\nc", 0, 1},              {"a", "", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.abbrev) + " in " + r.list);
    EXPECT_EQ(r.result, multiword_is_abbrev(r.abbrev, r.list, r.min));
  }
  EXPECT_EQ(0, multiword_is_abbrev(nullptr, "a", 0));
  EXPECT_EQ(0, multiword_is_abbrev("a", nullptr, 0));
}

TEST(Words, SwitchAbbrev) {
  // A name without dashes is compared with what follows the argument's single '-', and a name with
  // its own dashes is compared with the argument's dashes included. So "--h" fits "--help" but
  // "-h" does not. Case counts, at least one character must match, and a blank ends the argument
  // where a tab does not.
  const struct {
    const char* argument;
    const char* name;
    int result;
  } rows[] = {
      {"-he", "help", 1},      {"-help", "help", 1},   {"-help more", "help", 1},
      {"-helpx", "help", 0},   {"-H", "help", 0},      {"-", "help", 0},
      {"--h", "--help", 1},    {"-h", "--help", 0},    {"--help", "-help", 0},
      {"--", "--", 1},         {"--help", "help", 0},  {"help", "help", 0},
      {"-help\tx", "help", 0}, {"---h", "--help", 0},  {"-", "", 0},
      {"", "help", 0},         {"-", "-", 1},          {"--", "-", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.argument) + " for " + r.name);
    EXPECT_EQ(r.result, switch_abbrev(r.argument, r.name));
  }
  EXPECT_EQ(0, switch_abbrev(nullptr, "help"));
  EXPECT_EQ(0, switch_abbrev("-help", nullptr));
}

}  // namespace
