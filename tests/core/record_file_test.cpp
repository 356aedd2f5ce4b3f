// Line, token and number readers, array files and tagged record lists.
#include "core/record_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "tests/core/log_capture.h"

namespace {

// A read stream over the given bytes (NULs included).
struct Stream {
  // tmpfile() opens in binary mode and the size is passed explicitly, so CR and NUL bytes reach
  // the readers unchanged. The rewind is required between writing and reading the same stream.
  explicit Stream(const std::string& bytes) : f(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
  }
  // Starts empty for tests that write first and then switch to reading through contents().
  Stream() : f(std::tmpfile()) {}
  ~Stream() { std::fclose(f); }
  // Everything written so far; the stream is left at its start for reading.
  std::string contents() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    // c must be an int: held in a char, a 0xFF byte could not be told from EOF.
    for (int c; (c = getc(f)) != EOF;) s += static_cast<char>(c);
    std::rewind(f);
    return s;
  }
  // Takes one raw byte, which shows exactly where a reader stopped.
  int next() { return getc(f); }
  FILE* f;
};

// Reads the whole stream with one reader: "<result>:<text>" per call until 0.
template <typename Reader>
std::vector<std::string> read_all(const std::string& bytes, Reader reader) {
  Stream s(bytes);
  std::vector<std::string> items;
  // Readers that take a size are given 64 to match this buffer. fget_tilde_string takes none, so
  // its inputs here have to stay short.
  char out[64];
  // The cap stops a reader that never returns 0 from hanging the test; the surplus items then fail
  // the comparison.
  for (int i = 0; i < 20; ++i) {
    int n = reader(s.f, out);
    // The text is appended on the final 0 call too, so a reader has to leave a terminated string
    // at the end of the stream.
    items.push_back(std::to_string(n) + ":" + out);
    if (n == 0) break;
  }
  return items;
}

using Items = std::vector<std::string>;

TEST(RecordFile, LineEndings) {
  // The result is the text length plus one, so an empty line gives 1 and stays distinct from 0 at
  // the end. LF, CR and NUL each end a line, and a last line without an ending is still returned.
  const struct {
    std::string bytes;
    Items items;
  } rows[] = {
      {"abc\ndef", {"4:abc", "4:def", "0:"}},
      {"abc\n", {"4:abc", "0:"}},
      {"a\rb", {"2:a", "2:b", "0:"}},
      {"a\r\nb\r\n", {"2:a", "1:", "2:b", "1:", "0:"}},  // CR LF gives an extra empty line
      {std::string("a\0b", 3), {"2:a", "2:b", "0:"}},
      {"", {"0:"}},
      {"\n\n", {"1:", "1:", "0:"}},
      {"tab\tand space \n", {"15:tab\tand space ", "0:"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(r.items, read_all(r.bytes, [](FILE* f, char* out) { return fget_line(f, out, 64); }));
  }
}

TEST(RecordFile, LineOverflowKeepsTheStart) {
  core_test::take_log();
  // 1023 characters plus the terminator fill the 1024-byte buffer exactly. That already counts as
  // an overflow and is reported, although no character is lost.
  std::string exact(1023, 'e');
  std::string longer(2000, 'l');
  Stream s(exact + "\n" + longer + "\nnext\n");
  std::vector<char> out(1024);
  EXPECT_EQ(1024, fget_line(s.f, out.data(), 1024));
  EXPECT_EQ(exact, out.data());
  EXPECT_EQ("Warning in fget_line(), string overflow.  String was:\n" + exact + "\n", core_test::take_log());
  EXPECT_EQ(1024, fget_line(s.f, out.data(), 1024));
  EXPECT_EQ(longer.substr(0, 1023), out.data());
  EXPECT_EQ("Warning in fget_line(), string overflow.  String was:\n" + longer.substr(0, 1023) + "\n",
            core_test::take_log());
  // The 977 characters cut from the long line were skipped along with its line feed, so this call
  // starts at a fresh line.
  EXPECT_EQ(5, fget_line(s.f, out.data(), 1024));
  EXPECT_STREQ("next", out.data());
  EXPECT_EQ("", core_test::take_log());
}

// The block reader must give what fget_line gives, call by call: results,
// texts and overflow reports, with line ends, cuts and the end of the
// stream at every position of a block, down to one-byte blocks.
TEST(RecordFile, BlockLineReaderMatchesFgetLine) {
  const std::string inputs[] = {
      "",
      "a",
      "abc\n",
      "abc\ndef",
      "abcd\nabcde\nabcdef\r\nabc",  // at, over and well over the limit of size 5
      "ab\r\ncd\r\n\r\n",
      std::string("a\0b\0\0c\rd", 9),
      "\n\n\r\r\n",
      "abcdefghijklmnopqrstuvwxyz\r\n0123456789",  // cut lines that span blocks
      "abcdefghijklmnopqrstuvwxyz",                // a cut line at the end of the stream
      "0123456789 1 name\n# comment\n  \n0123456789 22 two words\n",
  };
  // "<result>:<text>|<log>" per call until 0.
  auto by_fget_line = [](FILE* f, int size) {
    std::rewind(f);
    std::vector<char> out(static_cast<size_t>(size));
    Items items;
    // -1 only gets the loop started. The limit of 100 calls ends it if a reader never reports the
    // end.
    for (int n = -1; n != 0 && items.size() < 100;) {
      n = fget_line(f, out.data(), size);
      // The log is drained after each call, which ties a warning to the call that raised it and
      // not just to the input.
      items.push_back(std::to_string(n) + ":" + out.data() + "|" + core_test::take_log());
    }
    return items;
  };
  auto by_block_reader = [](FILE* f, int size, int block_size) {
    std::rewind(f);
    // A new reader is made after the rewind because it reads ahead in blocks; bytes buffered from
    // an earlier pass would be stale.
    fget_line_block_reader reader(f, size, block_size);
    Items items;
    for (int n = -1; n != 0 && items.size() < 100;) {
      // Reset for each call, so a reader that fails to set the pointer cannot pass with the
      // previous line.
      const char* line = nullptr;
      n = reader.next(&line);
      items.push_back(std::to_string(n) + ":" + line + "|" + core_test::take_log());
    }
    return items;
  };
  core_test::take_log();
  for (const std::string& bytes : inputs) {
    Stream s(bytes);
    // Size 1 has room for the terminator only, while 64 is longer than any line in the inputs, so
    // both cut and whole lines are compared.
    for (int size : {1, 2, 5, 8, 64}) {
      Items expected = by_fget_line(s.f, size);
      // Block sizes run to one past the input length, so the edge falls at each position and the
      // last size holds the whole input. For "abc\n" that is 1 to 5.
      for (int block = 1; block <= static_cast<int>(bytes.size()) + 1; block++) {
        SCOPED_TRACE("input \"" + bytes + "\" size " + std::to_string(size) + " block " +
                     std::to_string(block));
        EXPECT_EQ(expected, by_block_reader(s.f, size, block));
      }
    }
  }
}

TEST(RecordFile, BlockLineReaderTakesTheStreamWhereItIs) {
  core_test::take_log();
  Stream s("skipped\nfirst\nsecond");
  char out[16];
  // Seven characters plus one. This moves the stream to "first" before the block reader is
  // attached.
  ASSERT_EQ(8, fget_line(s.f, out, sizeof out));
  // Lines may take 16 bytes but a block holds 4, so "first\n" has to be joined from more than one
  // block.
  fget_line_block_reader reader(s.f, 16, 4);
  const char* line;
  EXPECT_EQ(6, reader.next(&line));
  EXPECT_STREQ("first", line);
  EXPECT_EQ(7, reader.next(&line));
  EXPECT_STREQ("second", line);
  EXPECT_EQ(0, reader.next(&line));
  EXPECT_STREQ("", line);
  // The end is stable: asking again gives 0 once more.
  EXPECT_EQ(0, reader.next(&line));

  // With a null stream the reader still hands out an empty string, and its message carries the
  // name fget_line().
  fget_line_block_reader misuse(nullptr, 16);
  EXPECT_EQ(0, misuse.next(&line));
  EXPECT_STREQ("", line);
  EXPECT_NE(std::string::npos, core_test::take_log().find("Error in fget_line(), null stream or output"));
}

TEST(RecordFile, ReaderMisuseIsReported) {
  core_test::take_log();
  // The old text is a marker: refused calls must leave the buffer as it was.
  char out[4] = "xyz";
  Stream s("abc");
  EXPECT_EQ(0, fget_line(nullptr, out, 4));
  EXPECT_EQ(0, fget_line(s.f, nullptr, 4));
  EXPECT_EQ(0, fget_line(s.f, out, 0));
  EXPECT_STREQ("xyz", out);
  EXPECT_EQ('a', s.next());  // nothing was read
  EXPECT_NE(std::string::npos, core_test::take_log().find("Error in fget_line(), null stream or output"));
}

TEST(RecordFile, TagsAndLongTexts) {
  auto tag = [](FILE* f, char* out) { return fget_tag(f, out, 64); };
  // Bytes before '#' are skipped and the tag runs to the next white space, so the numbers after
  // "#E" are passed over in the search for "#end". A bare '#' gives an empty tag with result 1,
  // not 0.
  EXPECT_EQ((Items{"2:E", "4:end", "0:"}), read_all("junk #E 1 2 3\n#end", tag));
  EXPECT_EQ((Items{"2:A", "2:B", "1:", "0:"}), read_all("#A\r#B\t#", tag));
  EXPECT_EQ((Items{"0:"}), read_all("no tags here", tag));

  auto long_text = [](FILE* f, char* out) { return fget_long(f, out, 64); };
  // A text ends at ';' and the byte after it is swallowed too, which removes the line feed in
  // front of "def" here. In ";;" the second ';' is lost that way, so one empty text is followed by
  // the end.
  EXPECT_EQ((Items{"4:abc", "4:def", "0:"}), read_all("abc;\ndef;x", long_text));
  EXPECT_EQ((Items{"4:a\nb", "2:c", "0:"}), read_all("a\nb;\nc", long_text));
  // NUL ends a text just as ';' does, and 'b' is the swallowed byte after it.
  EXPECT_EQ((Items{"2:a", "2:c", "0:"}), read_all(std::string("a\0bc", 4), long_text));
  EXPECT_EQ((Items{"1:", "0:"}), read_all(";;", long_text));

  core_test::take_log();
  Stream s("#" + std::string(20, 't') + " #x");
  char out[8];
  // Seven characters fit beside the terminator. The other 13 are skipped, so the next call finds
  // "#x" and not the tail of this tag.
  EXPECT_EQ(8, fget_tag(s.f, out, 8));
  EXPECT_STREQ("ttttttt", out);
  EXPECT_EQ(2, fget_tag(s.f, out, 8));
  EXPECT_STREQ("x", out);
  EXPECT_EQ("Warning in fget_tag(), string overflow.  String was:\nttttttt\n", core_test::take_log());
  Stream l(std::string(10, 'l') + ";rest;");
  // Only "lll" is kept, but reading goes on to the ';' and past the 'r', which is why the next
  // text is "est".
  EXPECT_EQ(4, fget_long(l.f, out, 4));
  EXPECT_STREQ("lll", out);
  EXPECT_EQ(4, fget_long(l.f, out, 8));  // ';' and the byte after it were consumed
  EXPECT_STREQ("est", out);
  EXPECT_EQ("Warning in fget_long(), string overflow.  String was:\nlll\n", core_test::take_log());
}

TEST(RecordFile, TildeSemiAndPoundStrings) {
  {
    // A '~' followed by another '~' or by a capital is ordinary text. Here "~~" and "~Z" are kept,
    // and "~ " ends the string with its blank consumed, leaving 'x' next.
    Stream s("a~~b~Zc~ x");
    char out[FGET_TILDE_STRING_MAX + 1];
    EXPECT_EQ(8, fget_tilde_string(s.f, out));
    EXPECT_STREQ("a~~b~Zc", out);
    EXPECT_EQ('x', s.next());
  }
  auto tilde = [](FILE* f, char* out) { return fget_tilde_string(f, out); };
  EXPECT_EQ((Items{"6:multi", "5:line", "0:"}), read_all("multi~\nline", tilde));
  EXPECT_EQ((Items{"3:ab", "0:"}), read_all("ab~", tilde));
  // The doubled tilde is text, so this string is ended by the end of the stream.
  EXPECT_EQ((Items{"5:ab~~", "0:"}), read_all("ab~~", tilde));
  EXPECT_EQ((Items{"3:ab", "3:cd", "0:"}), read_all("ab~zcd", tilde));  // 'z' is no capital
  {
    // The limit counts characters without the terminator, hence the extra byte in the buffer. A
    // longer text is cut to the limit.
    Stream s(std::string(5000, 'a') + "~");
    std::vector<char> out(FGET_TILDE_STRING_MAX + 1);
    EXPECT_EQ(FGET_TILDE_STRING_MAX + 1, fget_tilde_string(s.f, out.data()));
    EXPECT_EQ(std::string(FGET_TILDE_STRING_MAX, 'a'), out.data());
  }
  {
    // The first byte is dropped unseen, as is the one after ';': 'X' and 'Y' disappear and 'r' is
    // next.
    Stream s("Xabc;Yrest");
    char out[FGET_SEMI_STRING_MAX + 1];
    EXPECT_EQ(4, fget_semi_string(s.f, out));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ('r', s.next());
    Stream big("X" + std::string(5000, 's') + ";Zq");
    std::vector<char> wide(FGET_SEMI_STRING_MAX + 1);
    EXPECT_EQ(FGET_SEMI_STRING_MAX + 1, fget_semi_string(big.f, wide.data()));
    EXPECT_EQ(std::string(FGET_SEMI_STRING_MAX, 's'), wide.data());
    // The part beyond the limit is skipped up to the ';', and 'Z' after it, so the stream is in
    // step again.
    EXPECT_EQ('q', big.next());
    Stream empty("");
    EXPECT_EQ(0, fget_semi_string(empty.f, out));
  }
  {
    Stream s("junk\n#hello world\r\nnext #" + std::string(20000, 'p') + "\n#last");
    // This size already includes the terminator, unlike the two limits above, so at most one
    // character less than it is kept.
    std::vector<char> out(FGET_POUND_STRING_SIZE);
    // The text runs from '#' to the end of the line, blanks included, and whatever precedes the
    // '#' is skipped.
    EXPECT_EQ(12, fget_pound_string(s.f, out.data()));
    EXPECT_STREQ("hello world", out.data());
    EXPECT_EQ(FGET_POUND_STRING_SIZE, fget_pound_string(s.f, out.data()));
    EXPECT_EQ(std::string(FGET_POUND_STRING_SIZE - 1, 'p'), out.data());
    EXPECT_EQ(5, fget_pound_string(s.f, out.data()));
    EXPECT_STREQ("last", out.data());
    EXPECT_EQ(0, fget_pound_string(s.f, out.data()));
  }
}

TEST(RecordFile, FileHeaders) {
  // The second argument is a case-sensitive prefix of the first. An empty prefix matches any text,
  // but null on either side does not match.
  EXPECT_EQ(1, file_header_cmp("VANDREL 1.0 data", "VANDREL"));
  EXPECT_EQ(0, file_header_cmp("VAN", "VANDREL"));
  EXPECT_EQ(0, file_header_cmp("vandrel", "VANDREL"));
  EXPECT_EQ(1, file_header_cmp("anything", ""));
  // The cast selects the string overload, since a bare null would fit the FILE* one as well.
  EXPECT_EQ(0, file_header_cmp(static_cast<const char*>(nullptr), "x"));
  EXPECT_EQ(0, file_header_cmp("x", nullptr));
  Stream s("HEADER v2\r\nbody\n");
  // The stream form consumes a line. That line ends at the CR, so the LF left behind reads as an
  // empty line on the next call.
  EXPECT_EQ(1, file_header_cmp(s.f, "HEADER v"));
  EXPECT_EQ(0, file_header_cmp(s.f, "HEADER"));  // the next line is the empty one
  Stream empty("");
  // With no line to read the result is 0 even for the empty prefix, which does match text in the
  // string form.
  EXPECT_EQ(0, file_header_cmp(empty.f, ""));
}

TEST(RecordFile, NumberRows) {
  core_test::take_log();
  Stream s("1 2 3\n-4 5\n1 2 3 4 5 6 7 8 9 10 11 12 13 14\nafter\n7 x 9\n8 9 \n10\n");
  fblock b;
  EXPECT_EQ(3, fget_block(s.f, &b));
  // Values the row does not supply are set to zero, so nothing survives from an earlier row.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::vector<int>(b.values, b.values + 12));
  EXPECT_EQ(2, fget_block(s.f, &b));
  EXPECT_EQ(-4, b.values[0]);
  EXPECT_EQ(12, fget_block(s.f, &b));  // the rest of the line is skipped
  EXPECT_EQ(12, b.values[11]);
  char line[16];
  EXPECT_EQ(6, fget_line(s.f, line, 16));
  EXPECT_STREQ("after", line);
  EXPECT_EQ(1, fget_block(s.f, &b));  // stops at what is not a number
  EXPECT_EQ(7, b.values[0]);
  EXPECT_EQ(0, b.values[1]);
  // Drops what remains of the "7 x 9" line; otherwise the next row would not start at 8.
  fget_line(s.f, line, 16);
  // A blank before the line feed lets the row continue on the next line.
  EXPECT_EQ(3, fget_block(s.f, &b));
  EXPECT_EQ(10, b.values[2]);
  EXPECT_EQ("", core_test::take_log());
  EXPECT_EQ(0, fget_block(s.f, &b));
  EXPECT_EQ("Error in fget_block(), EOF encountered.\n", core_test::take_log());

  Stream d("1.5 -2.25 3\n");
  dblock db;
  EXPECT_EQ(3, fget_dblock(d.f, &db));
  EXPECT_EQ(1.5, db.values[0]);
  EXPECT_EQ(-2.25, db.values[1]);
  EXPECT_EQ(0.0, db.values[3]);
  EXPECT_EQ(0, fget_dblock(d.f, &db));
  EXPECT_EQ("Error in fget_dblock(), EOF encountered.\n", core_test::take_log());
  Stream unterminated("5 6");
  // A row cut off by the end of the stream still delivers its numbers, but the end is logged as an
  // error as well.
  EXPECT_EQ(2, fget_block(unterminated.f, &b));
  EXPECT_EQ("Error in fget_block(), EOF encountered.\n", core_test::take_log());
}

// Reads an array file written by file_array_write back, row by row, the way
// its users do: the row word, then the values.
template <typename Value>
std::vector<Value> read_array(Stream& s, const std::string& prefix, int n, int* rows_read) {
  std::vector<Value> values(n, 0);
  *rows_read = 0;
  char word[64];
  for (;;) {
    // Peeks at one byte: an empty line or the end of the stream closes the array, and anything
    // else goes back as the start of a row word.
    int c = getc(s.f);
    if (c == EOF || c == '\n') break;
    ungetc(c, s.f);
    int len = 0;
    while ((c = getc(s.f)) != EOF && c != ' ' && c != '\n' && len < 63) word[len++] = static_cast<char>(c);
    // Skipping the prefix below leaves just the row number, so "Map1" is handed on as "1".
    word[len] = '\0';
    // A word that ran straight into the line feed has no values. Putting the line feed back keeps
    // the row reader from going on into the next line.
    if (c == '\n') ungetc(c, s.f);
    *rows_read += file_array_read(s.f, word + prefix.size(), values.data(), n);
  }
  return values;
}

TEST(RecordFile, ArraysRoundTrip) {
  std::vector<int> values(12);
  for (int i = 0; i < 12; ++i) values[i] = i * i - 20;
  Stream s;
  file_array_write(s.f, "Map", values.data(), 12);
  // Rows hold ten values and are numbered from 0, so Map1 carries elements 10 and 11: 100 - 20 and
  // 121 - 20. An empty line closes the array, and it is written for zero elements too.
  EXPECT_EQ("Map0 -20 -19 -16 -11 -4 5 16 29 44 61\nMap1 80 101\n\n", s.contents());
  int rows;
  EXPECT_EQ(values, read_array<int>(s, "Map", 12, &rows));
  EXPECT_EQ(2, rows);

  Stream none;
  file_array_write(none.f, "Map", values.data(), 0);
  EXPECT_EQ("\n", none.contents());

  // Characters are stored as decimal numbers, so the extremes and zero must survive as values and
  // not as text.
  std::vector<char> bytes = {1, -1, 127, -128, 0, 5, 6, 7, 8, 9, 10};
  Stream b;
  file_array_write(b.f, "B", bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ("B0 1 -1 127 -128 0 5 6 7 8 9\nB1 10\n\n", b.contents());
  EXPECT_EQ(bytes, read_array<char>(b, "B", static_cast<int>(bytes.size()), &rows));

  // Rows outside the array are read and refused.
  Stream wide("Map0 1 2\nMap5 9 9\nMap-1 3\n");
  // Map5 would start at element 50 of a three-element array and Map-1 lies before it. Both lines
  // are consumed but leave the values alone, and one row is counted.
  EXPECT_EQ((std::vector<int>{1, 2, 0}), read_array<int>(wide, "Map", 3, &rows));
  EXPECT_EQ(1, rows);
}

// A list of records built from the rows (n1, n2, n3, a, s, l).
struct RecordRow {
  // A null string stands for a field the record does not have, which is different from an empty
  // one.
  int n1, n2, n3;
  const char *a, *s, *l;
};
extra_desc* make_list(const std::vector<RecordRow>& rows) {
  extra_desc* list = nullptr;
  for (const RecordRow& r : rows) {
    extra_desc* e = get_extra_struct();
    e->number1 = r.n1;
    e->number2 = r.n2;
    e->number3 = r.n3;
    // The strings are duplicated because the record gives them up when its list is freed, which
    // must not happen to the literals in the rows.
    e->a_string = zarn_string_dup(r.a);
    e->s_string = zarn_string_dup(r.s);
    e->l_string = zarn_string_dup(r.l);
    add_extra_desc_to_list_tail(&list, e);
  }
  return list;
}
std::string show_list(const extra_desc* list) {
  std::string out;
  // Null prints as - and an empty string as '', so a round trip that turns one into the other is
  // noticed.
  auto str = [](const char* s) { return s ? "'" + std::string(s) + "'" : std::string("-"); };
  for (const extra_desc* e = list; e; e = e->next) {
    out += "[" + std::to_string(e->number1) + " " + std::to_string(e->number2) + " " + std::to_string(e->number3) +
           " A" + str(e->a_string) + " S" + str(e->s_string) + " L" + str(e->l_string) + "]";
  }
  return out;
}

TEST(RecordFile, TaggedRecordListsRoundTrip) {
  const std::vector<std::vector<RecordRow>> lists = {
      {},
      {{0, 0, 0, "only an A string", nullptr, nullptr}},
      {{1, 2, 3, nullptr, nullptr, nullptr}},
      {{-1, 0, 7, "a", "s", "multi\nline text"}, {0, 0, 0, nullptr, "s2", nullptr}},
      // Records without an E line of their own after records whose last tag
      // would take them in.
      {{1, 2, 3, nullptr, nullptr, nullptr}, {0, 0, 0, "joins?", nullptr, nullptr}},
      {{0, 0, 0, "a", nullptr, nullptr}, {0, 0, 0, nullptr, "s", nullptr}},
      {{0, 0, 0, nullptr, "s", nullptr}, {0, 0, 0, nullptr, nullptr, "l"}},
      {{0, 0, 0, nullptr, nullptr, "l1"}, {0, 0, 0, nullptr, nullptr, "l2"}, {0, 0, 0, "a", nullptr, nullptr}},
      {{0, 0, 0, nullptr, nullptr, nullptr}, {0, 0, 0, nullptr, nullptr, nullptr}},
      {{5, 0, 0, "", "", ""}},
  };
  for (const auto& rows : lists) {
    extra_desc* list = make_list(rows);
    SCOPED_TRACE(show_list(list));
    Stream s;
    save_extra_list(s.f, list);
    // Called only for its side effects: it flushes what was written and rewinds the stream for the
    // reader.
    s.contents();
    extra_desc* back = make_list({{9, 9, 9, "old", nullptr, nullptr}});  // freed by the reader
    EXPECT_EQ(static_cast<int>(rows.size()), fget_extra_list(s.f, &back));
    EXPECT_EQ(show_list(list), show_list(back));
    free_string_list(&list);
    free_string_list(&back);
  }
}

TEST(RecordFile, TaggedRecordListFormat) {
  extra_desc* list = make_list({{1, 2, 3, nullptr, "name", "long;"}, {0, 0, 0, "only a", nullptr, nullptr}});
  // Cuts the ';' off again, so the one in the expected "#L long;" is the terminator added by the
  // writer.
  list->l_string[4] = '\0';  // "long"
  Stream s;
  save_extra_list(s.f, list);
  // The second record has zero numbers and gets no E line. Its A tag coming after an L tag is
  // enough to start a new record.
  EXPECT_EQ("#E 1 2 3\n#S name\n#L long;\n#A only a\n#end\n", s.contents());
  free_string_list(&list);

  Stream first("#A first\n#end\n");
  EXPECT_EQ(1, fget_extra_list(first.f, &list));
  EXPECT_EQ("[0 0 0 A'first' S- L-]", show_list(list));
  // The end tag is accepted in capitals too, and the record after it is not read.
  Stream numbers("#E 1 2 3\n#END\n#E 4 5 6\n");
  EXPECT_EQ(1, fget_extra_list(numbers.f, &list));
  EXPECT_EQ("[1 2 3 A- S- L-]", show_list(list));
  // Without an end tag, the end of the stream closes the list and the records read so far are
  // kept.
  Stream unterminated("#E 1 2 3\n#S x\n");
  EXPECT_EQ(1, fget_extra_list(unterminated.f, &list));
  EXPECT_EQ("[1 2 3 A- S'x' L-]", show_list(list));
  Stream empty("");
  EXPECT_EQ(0, fget_extra_list(empty.f, &list));
  EXPECT_EQ(nullptr, list);

  core_test::take_log();
  // An unknown tag stops the reading: the record before it is kept and 4 5 6 is never reached.
  Stream invalid("#E 1 2 3\n#X foo\n#E 4 5 6\n#end\n");
  EXPECT_EQ(1, fget_extra_list(invalid.f, &list));
  EXPECT_EQ("[1 2 3 A- S- L-]", show_list(list));
  EXPECT_EQ("Error in fget_extra_list(), invalid tag 'X' found.\n", core_test::take_log());
  free_string_list(&list);
}

TEST(RecordFile, UserEnteredStringLists) {
  // Each entry is a '#' line, stored as s_string, and a tilde string, stored as l_string. The
  // doubled tilde and "~Z" stay in the text of the second entry, and #END stops before "never".
  Stream s("#orc\nbig green~ #troll stuff\nugly~~ish~Zz~\n#END\n#never\nx~\n");
  extra_desc* list = make_list({{1, 1, 1, "old", nullptr, nullptr}});
  EXPECT_EQ(2, fget_user_entered_string_list(s.f, &list));
  EXPECT_EQ("[0 0 0 A- S'orc' L'big green'][0 0 0 A- S'troll stuff' L'ugly~~ish~Zz']", show_list(list));
  Stream open_ended("#one\ntext~");
  EXPECT_EQ(1, fget_user_entered_string_list(open_ended.f, &list));
  EXPECT_EQ("[0 0 0 A- S'one' L'text']", show_list(list));
  free_string_list(&list);
}

TEST(RecordFile, ListHelpers) {
  extra_desc* list = make_list({{1, 0, 0, "a", nullptr, nullptr}, {2, 0, 0, nullptr, "s", "l"}});
  extra_desc* copy = make_list({{7, 7, 7, nullptr, nullptr, nullptr}});
  EXPECT_EQ(copy_string_list(&copy, list), copy);
  EXPECT_EQ(show_list(list), show_list(copy));
  EXPECT_NE(list->a_string, copy->a_string);  // deep copies
  // Copying a list onto itself keeps it.
  std::string before = show_list(list);
  // Source and target are the same list here, so freeing the target before reading the source
  // would destroy the records to be copied.
  copy_string_list(&list, list);
  EXPECT_EQ(before, show_list(list));
  copy_string_list(&copy, nullptr);
  EXPECT_EQ(nullptr, copy);

  // Without a list to append to, the call does nothing, so the list still has two records and
  // extra becomes the third.
  add_extra_desc_to_list_tail(nullptr, list);  // nothing
  extra_desc* extra = get_extra_struct();
  add_extra_desc_to_list_tail(&list, extra);
  EXPECT_EQ(extra, list->next->next);
  free_string_list(&list);
  EXPECT_EQ(nullptr, list);
  free_string_list(nullptr);
  free_extra_struct(nullptr);

  // A record taken again after being returned is zeroed.
  extra_desc* r = get_extra_struct();
  r->number2 = 5;
  // Leaves a link to itself in the record. It must be gone after the next take, or walking the
  // list would never end.
  r->next = r;
  free_extra_struct(r);
  extra_desc* again = get_extra_struct();
  // The pool hands out the last returned record first, so this is the same memory and the zeroes
  // below come from the take itself.
  EXPECT_EQ(r, again);
  EXPECT_EQ("[0 0 0 A- S- L-]", show_list(again));
  free_extra_struct(again);
}

}  // namespace
