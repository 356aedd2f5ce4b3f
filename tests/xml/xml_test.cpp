// The XML subset writer and reader: exact writer output, the reader on that
// output, misuse and malformed input reports, and the header check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A writer into a string; counts the print calls.
class StringWriter : public zarn_xml_writer {
 public:
  // Appends each piece to out and returns its length, so a test can compare both the joined text
  // and the number of separate print calls.
  int internal_print_function(const char* text) override {
    out += text;
    calls++;
    return static_cast<int>(std::strlen(text));
  }
  std::string out;
  int calls = 0;
};

// A reader over a string.
class StringReader : public zarn_xml_reader {
 public:
  explicit StringReader(std::string s) : in(std::move(s)) {}
  // Hands out one byte per call and -1 at the end. The position stays put at the end, so further
  // calls keep returning -1.
  int internal_get_character_function() override {
    if (pos >= in.size()) return -1;
    // Without the cast a byte such as 0xff could come back as -1 where char is signed and would
    // look like the end of the input.
    return static_cast<unsigned char>(in[pos++]);
  }
  // The input not consumed yet; tests use it to pin down the exact byte at which a read stopped.
  std::string rest() const { return in.substr(pos); }
  // Counts the open elements by walking the reader's own stack, so a test sees whether a call
  // pushed or popped an entry.
  int depth() const {
    int n = 0;
    for (const xml_tag_stack_entry* e = tag_stack; e; e = e->next) n++;
    return n;
  }
  std::string in;
  size_t pos = 0;
};

// Gives 5, 42, 79 and so on, modulo 256. Because 37 is odd, the first 256 values all differ, so a
// lost, repeated or swapped byte in a blob changes the result.
std::vector<unsigned char> bytes(int n) {
  std::vector<unsigned char> v(n);
  for (int i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 37 + 5);
  return v;
}

// Formats the half-open range from..to, two lower-case digits per byte, as the writer prints
// CDATA. The range lets a caller build one digit line at a time.
std::string hex(const std::vector<unsigned char>& v, size_t from, size_t to) {
  std::string s;
  char pair[3];
  for (size_t i = from; i < to; i++) {
    std::snprintf(pair, sizeof pair, "%02x", v[i]);
    s += pair;
  }
  return s;
}

// A document using every writer operation, and its exact text.
void write_sample(zarn_xml_writer& w, const std::vector<unsigned char>& blob) {
  // The calls here and the literal in sample_text describe the same document and must be changed
  // together. In start_tag the number 1 breaks the line after the opening tag; in end_tag it
  // indents the closing tag, while 0 puts that tag straight after the content.
  w.print_standard_header();
  w.start_tag("config", 1);
  w.start_tag("text", 0);
  // Mixes characters the writer escapes (<, & and >) with ones it passes through unchanged:
  // quotes, a control byte and a byte above 127.
  w.write_string("a<b & c > \"q\" \x01\xe9");
  // A null name closes whichever element is innermost; giving the name, as for "number" below,
  // prints the same kind of tag.
  w.end_tag(nullptr, 0);
  w.start_tag("number", 0);
  w.write_string("-42");
  w.end_tag("number", 0);
  w.write_isolated_tag("empty", "k=\"v\"");
  w.start_tag("group", 1, "id=\"1\"");
  w.start_tag("inner", 0);
  w.write_string("x");
  w.end_tag(nullptr, 0);
  w.end_tag(nullptr, 1);
  w.start_tag("blob", 1);
  w.write_cdata(blob.data(), static_cast<int>(blob.size()));
  w.end_tag(nullptr, 1);
  w.end_tag(nullptr, 1);
  w.print_blank_line();
}

std::string sample_text(const std::vector<unsigned char>& blob) {
  // The blob is expected as digit lines of at most 32 bytes, so 33 bytes give a full line and one
  // with a single byte. The CDATA lines start at the left margin although the element around them
  // is indented.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
         "<config>\n"
         "  <text>a&lt;b &amp; c &gt; \"q\" \x01\xe9</text>\n"
         "  <number>-42</number>\n"
         "  <empty k=\"v\" />\n"
         "  <group id=\"1\">\n"
         "    <inner>x</inner>\n"
         "  </group>\n"
         "  <blob>\n"
         "<![CDATA[\n" +
         hex(blob, 0, 32) + "\n" + hex(blob, 32, 33) + "\n" +
         "]]>\n"
         "  </blob>\n"
         "</config>\n"
         "\n";
}

TEST(XmlWriter, SampleDocumentByteForByte) {
  vtest::LogCapture log;
  std::vector<unsigned char> blob = bytes(33);
  StringWriter w;
  write_sample(w, blob);
  EXPECT_EQ(w.out, sample_text(blob));
  // Every start_tag in the sample has its end_tag, so the depth returns to 0 and the stack is
  // empty again.
  EXPECT_EQ(w.indent_level, 0);
  EXPECT_EQ(w.tag_stack, nullptr);
  EXPECT_EQ(log.text(), "");
}

TEST(XmlWriter, EscapedTextIsPrintedOneByteAtATime) {
  StringWriter w;
  w.write_string("a&b");
  EXPECT_EQ(w.out, "a&amp;b");
  // Three input bytes, three calls: "&amp;" goes out as one piece, not as five characters.
  EXPECT_EQ(w.calls, 3);
}

TEST(XmlWriter, CdataLineSplitTable) {
  // The lengths sit on both sides of the 32-byte line limit. A blob of exactly 32 or 64 bytes must
  // not be followed by an empty digit line, and one byte more starts a new line; length 0 prints
  // only the frame.
  struct Row {
    int length;
    std::vector<std::pair<size_t, size_t>> lines;  // byte ranges of the digit lines
  } rows[] = {
      {0, {}},
      {1, {{0, 1}}},
      {32, {{0, 32}}},
      {33, {{0, 32}, {32, 33}}},
      {64, {{0, 32}, {32, 64}}},
      {65, {{0, 32}, {32, 64}, {64, 65}}},
  };
  for (const Row& row : rows) {
    std::vector<unsigned char> blob = bytes(row.length);
    StringWriter w;
    w.indent_level = 3;  // no indentation is printed for CDATA
    w.write_cdata(blob.data(), row.length);
    std::string expected = "<![CDATA[\n";
    for (auto& r : row.lines) expected += hex(blob, r.first, r.second) + "\n";
    expected += "]]>\n";
    EXPECT_EQ(w.out, expected) << "length " << row.length;
  }
  StringWriter w;
  // A negative length counts as empty: the frame is printed and the data is left out.
  w.write_cdata("ab", -5);
  EXPECT_EQ(w.out, "<![CDATA[\n]]>\n");
}

TEST(XmlWriter, MisuseIsReportedAndOutputStaysPredictable) {
  vtest::LogCapture log;
  StringWriter w;
  // Closing with nothing open: a bogus tag on its own line, depth one lower.
  w.end_tag(nullptr, 1);
  EXPECT_EQ(w.out, "</_BOGUS_ENDING_TAG_>\n");
  // The level is lowered even though nothing was open, so it goes below zero. The cases that
  // follow use fresh writers and do not inherit this state.
  EXPECT_EQ(w.indent_level, -1);
  EXPECT_THAT(log.text(), HasSubstr("Error in zarn_xml_writer::end_tag(), tag stack empty.\n"));

  // Closing the wrong element closes the open one, under its own name.
  StringWriter w2;
  w2.start_tag("open", 0);
  w2.end_tag("other", 0);
  EXPECT_EQ(w2.out, "<open></open>\n");
  EXPECT_THAT(log.text(), HasSubstr("Warning in zarn_xml_writer::end_tag(), tried to close wrong tag.\n"));

  // Null names and text print nothing (the isolated tag still prints its frame).
  StringWriter w3;
  w3.start_tag(nullptr, 1);
  w3.write_string(nullptr);
  EXPECT_EQ(w3.out, "");
  // The refused start_tag opened nothing, so the indentation has not moved.
  EXPECT_EQ(w3.indent_level, 0);
  w3.write_isolated_tag(nullptr, nullptr);
  EXPECT_EQ(w3.out, "< />\n");
  std::string text = log.text();
  // The report names write_tag(), not the method the test called.
  EXPECT_THAT(text, HasSubstr("Error in zarn_xml_writer::write_tag(), NULL tag.\n"));
  EXPECT_THAT(text, HasSubstr("Error in zarn_xml_writer::write_string(), NULL data.\n"));
}

TEST(XmlWriter, LongNameOpensInFullAndClosesCut) {
  // The opening tag is printed from the caller's string, but the closing tag comes from the name
  // kept on the stack, which holds at most 999 characters. With 1200 characters the two tags
  // therefore differ in length.
  std::string name(1200, 'n');
  StringWriter w;
  w.start_tag(name.c_str(), 0);
  w.end_tag(nullptr, 0);
  EXPECT_EQ(w.out, "<" + name + "></" + name.substr(0, 999) + ">\n");
}

TEST(XmlWriter, FileWriterPrintsToTheStreamAndLeavesItOpen) {
  vtest::LogCapture log;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    // The inner block ends the writer's life before the stream is used again, which shows that its
    // destructor neither closes the file nor adds a closing tag.
    zarn_xml_file_writer w(f);
    // The return value counts the bytes printed: 43 characters of the header and its newline.
    EXPECT_EQ(w.print_standard_header(), 44);
    w.start_tag("a", 0);
    // destroyed with the element open: nothing more is printed
  }
  std::fputs("!", f);  // still open
  // C requires a reposition between writing to a stream and reading from it; this one also goes
  // back to the start.
  std::rewind(f);
  char text[100] = {0};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(text, n), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>!");

  // A writer without a file can still be constructed. The constructor reports it, and each print
  // then has to fail with a negative result instead of touching the null handle.
  zarn_xml_file_writer none(nullptr);
  EXPECT_LT(none.print_standard_header(), 0);
  EXPECT_THAT(log.text(),
              HasSubstr("Error in zarn_xml_file_writer::zarn_xml_file_writer(), NULL file handle.\n"));
}

TEST(XmlReader, ReadsTheWritersOutput) {
  vtest::LogCapture log;
  std::vector<unsigned char> blob = bytes(33);
  std::string doc = sample_text(blob);
  size_t first_line = doc.find('\n');
  // The header check works on a single line without its newline, so that line is cut off here and
  // the reader starts directly at "<config>".
  EXPECT_EQ(zarn_xml_reader::check_xml_header_string(doc.substr(0, first_line).c_str()), 1);
  StringReader r(doc.substr(first_line + 1));
  char tag[1000];
  char text[1000];
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "config");

  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "text");
  // Control and high bytes make the text unclean: 0 and the element stays open.
  EXPECT_EQ(r.read_data(text, sizeof text), 0);
  EXPECT_STREQ(text, "a&lt;b &amp; c &gt; \"q\" \x01\xe9");
  EXPECT_EQ(r.depth(), 2);
  // The text's ending "<" is consumed; the closing tag block follows.
  EXPECT_EQ(r.read_block(tag, sizeof tag, 1), 1);
  EXPECT_STREQ(tag, "/text");
  // read_block only returns the text between the brackets and leaves the stack alone. The pop has
  // to be done by hand here, or "text" would stay open and every later depth would be one too
  // high.
  r.pop_stack_entry(tag);
  EXPECT_EQ(r.depth(), 1);

  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "number");
  int value = 0;
  // On success this read also consumes "</number>" and pops the element, so no pop by hand
  // follows, unlike for "text" above.
  EXPECT_EQ(r.read_data(&value), 1);
  EXPECT_EQ(value, -42);

  // An empty element is pushed under its whole block text.
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "empty k=\"v\" /");
  ASSERT_NE(r.tag_stack, nullptr);
  EXPECT_STREQ(r.tag_stack->name, "empty k=\"v\" /");
  // read_tag does not close such an element itself, so the caller pops it. The slash in front
  // marks a closing name and the rest equals the stored name, so no mismatch is logged.
  r.pop_stack_entry("/empty k=\"v\" /");

  // An element with attributes is skipped whole, its children included.
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "group id=\"1\"");
  // Reads on until the element that was open at the call has been popped. Here "</group>" does not
  // equal the stored name with its attribute; the entry is popped all the same, and the mismatch
  // is the one report expected at the end.
  r.skip_data();
  EXPECT_EQ(r.depth(), 1);

  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "blob");
  unsigned char got[100];
  // The result is the number of decoded bytes, not the size of the buffer. The call also reads
  // "</blob>", which is why the depth is back to 1.
  EXPECT_EQ(r.read_cdata(got, sizeof got), 33);
  EXPECT_EQ(std::vector<unsigned char>(got, got + 33), blob);
  EXPECT_EQ(r.depth(), 1);

  // A closing tag and the end of the input both give 0; only the depth, which drops from 1 to 0
  // here, tells them apart.
  EXPECT_EQ(r.read_tag(tag, sizeof tag), 0);  // </config>
  EXPECT_EQ(r.depth(), 0);
  EXPECT_EQ(r.read_tag(tag, sizeof tag), 0);  // end of input
  // The one mismatch: the element opened with an attribute.
  EXPECT_EQ(log.text(),
            "Warning in zarn_xml_reader::pop_stack_entry() - popped tag 'group' did not match "
            "expected tag 'group id=\"1\"'.\n");
}

TEST(XmlReader, TextIsDecodedAndCutToTheDestination) {
  vtest::LogCapture log;
  // A size of 4 keeps "123" and the terminator, and a size of 1 leaves an empty string; both still
  // succeed and the element is closed. A newline, a tab or a high byte gives 0 and leaves the
  // element open, and so does input that ends before the next "<". An unknown entity or a wrong
  // closing name is only reported.
  struct Row {
    const char* input;
    int size;
    int result;
    const char* text;
    int depth_after;  // of one open element before the read
    const char* report;
  } rows[] = {
      {"&lt;a&gt; &amp; b</e>", 1000, 1, "<a> & b", 0, nullptr},
      {"&quot;x</e>", 1000, 1, "&quot;x", 0,
       "Warning in zarn_xml_reader::compact_string(), unknown '&' conversion found?\n"},
      {"123456</e>", 4, 1, "123", 0, nullptr},
      {"123456</e>", 1, 1, "", 0, nullptr},
      {"line\nbreak</e>", 1000, 0, "line\nbreak", 1, nullptr},
      {"tab\there</e>", 1000, 0, "tab\there", 1, nullptr},
      {"high\xc3\xa9</e>", 1000, 0, "high\xc3\xa9", 1, nullptr},
      {"a>b</e>", 1000, 1, "a", 0,
       "Warning in zarn_xml_reader::read_block(), got second closing bracket?\n"},
      {"unterminated", 1000, 0, "unterminated", 1,
       "Warning in zarn_xml_reader::read_block(), file corruption - got EOF before trailing bracket.\n"},
      {"v</other>", 1000, 1, "v", 0,
       "Warning in zarn_xml_reader::pop_stack_entry() - popped tag 'other' did not match expected tag "
       "'e'.\n"},
  };
  for (const Row& row : rows) {
    log.clear();
    // Each input is put inside an open "e", so a depth of 0 afterwards means the read consumed a
    // closing tag and 1 means it did not.
    StringReader r(std::string("<e>") + row.input);
    char tag[100];
    ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
    char text[1000];
    EXPECT_EQ(r.read_data(text, row.size), row.result) << row.input;
    EXPECT_STREQ(text, row.text) << row.input;
    EXPECT_EQ(r.depth(), row.depth_after) << row.input;
    // A row without a report is a check too: the log must then be empty. This relies on the log
    // being cleared at the start of each row.
    if (row.report)
      EXPECT_THAT(log.text(), HasSubstr(row.report)) << row.input;
    else
      EXPECT_EQ(log.text(), "") << row.input;
  }
}

TEST(XmlReader, IntegerText) {
  vtest::LogCapture log;
  // Digits are read up to the first other character, so "12abc" gives 12, and a lone sign counts
  // as 0. Text that starts with a letter or a space is refused.
  struct Row {
    const char* input;
    int result;
    int value;
  } rows[] = {
      {"7</n>", 1, 7},     {"-13</n>", 1, -13}, {"12abc</n>", 1, 12},
      {"+</n>", 1, 0},     {"abc</n>", 0, 99},  {" 5</n>", 0, 99},
  };
  for (const Row& row : rows) {
    // The trailing "<next>" makes it visible that the read stops right behind "</n>", also when
    // the number is refused.
    StringReader r(std::string("<n>") + row.input + "<next>");
    char tag[100];
    ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
    // Preset to a value no accepted row produces, so the rows that expect 99 prove that a refused
    // read leaves the destination alone.
    int value = 99;
    EXPECT_EQ(r.read_data(&value), row.result) << row.input;
    EXPECT_EQ(value, row.value) << row.input;
    EXPECT_EQ(r.depth(), 0) << row.input;  // the closing tag is read either way
    EXPECT_EQ(r.rest(), "<next>") << row.input;
  }
  // The log is not cleared between these rows, so the report of the "abc" row can be checked once
  // after the loop.
  EXPECT_THAT(log.text(), HasSubstr("Warning in zarn_xml_reader::read_data(int) - got non-number'abc'.\n"));
}

TEST(XmlReader, ClosingTagsThatDoNotMatch) {
  vtest::LogCapture log;
  // Nothing open: the expected name is "(null)" and the stack stays empty.
  StringReader r("</x>");
  char tag[100];
  EXPECT_EQ(r.read_tag(tag, sizeof tag), 0);
  EXPECT_EQ(r.depth(), 0);
  EXPECT_THAT(log.text(), HasSubstr("Warning in zarn_xml_reader::pop_stack_entry() - popped tag 'x' did "
                                    "not match expected tag '(null)'.\n"));

  // An element opened with attributes closes with a mismatch; depth follows.
  log.clear();
  StringReader a("<a k=\"1\"><b></b></a>");
  EXPECT_EQ(a.read_tag(tag, sizeof tag), 1);
  EXPECT_EQ(a.read_tag(tag, sizeof tag), 1);
  // The third read meets "</b>", which returns 0 and pops only "b". That name matches, so the log
  // is still empty until "</a>" is read below.
  EXPECT_EQ(a.read_tag(tag, sizeof tag), 0);
  EXPECT_EQ(a.depth(), 1);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(a.read_tag(tag, sizeof tag), 0);
  EXPECT_EQ(a.depth(), 0);
  EXPECT_THAT(log.text(), HasSubstr("popped tag 'a' did not match expected tag 'a k=\"1\"'."));

  // A closing block without "/" (popped directly) is reported and used whole.
  log.clear();
  StringReader c("<c>");
  EXPECT_EQ(c.read_tag(tag, sizeof tag), 1);
  c.pop_stack_entry("c");
  EXPECT_EQ(c.depth(), 0);
  EXPECT_THAT(log.text(), HasSubstr("Warning in zarn_xml_reader::pop_stack_entry() - got bad closing tag 'c'?\n"));
  EXPECT_THAT(log.text(), Not(HasSubstr("did not match")));
}

TEST(XmlReader, SkipDataOverNestedElements) {
  vtest::LogCapture log;
  // The skipped element holds what a skip has to get past: plain text, a comment, nested elements,
  // an empty element and an entity. The "keep" element behind it shows that the skip did not run
  // too far.
  StringReader r(
      "<root><skip a=\"1\">text<!-- note --><x><y>1</y><z /></x>&amp;</skip><keep>v</keep></root>");
  char tag[100];
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "skip a=\"1\"");
  r.skip_data();
  // The depth drops from 2 to 1: "skip" and everything in it are gone, while "root" stays open for
  // the next read.
  EXPECT_EQ(r.depth(), 1);
  ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
  EXPECT_STREQ(tag, "keep");
  // The only mismatch is the attribute-carrying element's own closing tag.
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("popped tag 'skip' did not match expected tag 'skip a=\"1\"'."));
  // Only the opening quote and the first letter are searched for, so a report that names the
  // element is caught whatever follows the letter, such as the " /" of the empty element.
  EXPECT_THAT(text, Not(HasSubstr("'z")));
  EXPECT_THAT(text, Not(HasSubstr("'x")));
}

TEST(XmlReader, SkipDataFailures) {
  vtest::LogCapture log;
  StringReader empty("<a>");
  // With an empty stack there is no element whose end could be looked for, so the call reports an
  // error.
  empty.skip_data();
  EXPECT_THAT(log.text(), HasSubstr("Error in zarn_xml_reader::skip_data() - you must read at least the "
                                    "opening tag before skipping data.\n"));
  log.clear();
  // Two reports from one input: the stray ">" in the text is noted and passed over, then the input
  // ends behind "<b>" with "a" still open, so no further chunk can be read.
  StringReader cut("<a>x > y<b>");
  char tag[100];
  ASSERT_EQ(cut.read_tag(tag, sizeof tag), 1);
  cut.skip_data();
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Warning in zarn_xml_reader::skip_chunk(), got closing bracket?\n"));
  EXPECT_THAT(text, HasSubstr("Warning in zarn_xml_reader::skip_data() - unable to read chunk?\n"));

  log.clear();
  // The tab inside the brackets makes the block unclean, in the same way as a tab makes text
  // unclean for read_data, so the skip gives up at that tag.
  StringReader bad("<a><b\tc></a>");
  ASSERT_EQ(bad.read_tag(tag, sizeof tag), 1);
  bad.skip_data();
  EXPECT_THAT(log.text(), HasSubstr("Warning in zarn_xml_reader::skip_data() - unable to read block?\n"));

  StringReader chunk("ab>c<d");
  // A chunk ends with the next "<", which is consumed, so "d" is left. The ">" on the way does not
  // stop it. The second call finds no further "<" and returns 0.
  EXPECT_EQ(chunk.skip_chunk(), 1);
  EXPECT_EQ(chunk.rest(), "d");
  EXPECT_EQ(chunk.skip_chunk(), 0);
}

TEST(XmlReader, Cdata) {
  vtest::LogCapture log;
  // 40 bytes take two digit lines, 32 and 8, so the reader has to continue across a line break
  // inside the data.
  std::vector<unsigned char> blob = bytes(40);
  StringWriter w;
  w.start_tag("data", 1);
  w.write_cdata(blob.data(), 40);
  w.end_tag(nullptr, 1);
  std::string doc = "<outer>" + w.out + "<after>";

  // An exact, a larger and a smaller buffer. With 4 the result is cut to 4 bytes, but the
  // remaining digits and "</data>" are still consumed, so the reader ends at the same place for
  // all three sizes.
  for (int size : {40, 100, 4}) {
    StringReader r(doc);
    char tag[100];
    ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
    ASSERT_EQ(r.read_tag(tag, sizeof tag), 1);
    std::vector<unsigned char> got(size, 0);
    int n = r.read_cdata(got.data(), size);
    int expected = size < 40 ? size : 40;
    EXPECT_EQ(n, expected) << size;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + expected, blob.begin())) << size;
    EXPECT_EQ(r.depth(), 1) << size;  // left after </data>
    // The newline is the one end_tag printed behind "</data>"; the read stops directly before it.
    EXPECT_EQ(r.rest(), "\n<after>") << size;
  }
  // Upper-case digits are accepted.
  StringReader upper("<d><![CDATA[\nAbFf\n]]></d>");
  char tag[100];
  ASSERT_EQ(upper.read_tag(tag, sizeof tag), 1);
  unsigned char two[2];
  EXPECT_EQ(upper.read_cdata(two, 2), 2);
  EXPECT_EQ(two[0], 0xab);
  EXPECT_EQ(two[1], 0xff);

  log.clear();
  StringReader plain("<d><x></x></d>");
  ASSERT_EQ(plain.read_tag(tag, sizeof tag), 1);
  // The next block is "x" instead of the CDATA opening, so nothing is decoded and the result is 0.
  EXPECT_EQ(plain.read_cdata(two, 2), 0);
  EXPECT_THAT(log.text(),
              HasSubstr("Warning in zarn_xml_reader::read_cdata(), did not get ![CDATA[ header.\n"));
  StringReader cut("<d><![CDATA[\n0102");
  ASSERT_EQ(cut.read_tag(tag, sizeof tag), 1);
  unsigned char many[10];
  // Two bytes could be decoded, but the input stops before the closing "]]>", so the result is 0
  // and not a partial count.
  EXPECT_EQ(cut.read_cdata(many, 10), 0);
}

TEST(XmlReader, BadArgumentsAreReported) {
  vtest::LogCapture log;
  StringReader r("<a>");
  char buffer[10];
  int value;
  EXPECT_EQ(r.read_tag(nullptr, 10), 0);
  EXPECT_EQ(r.read_tag(buffer, 0), 0);
  EXPECT_EQ(r.read_data(static_cast<char*>(nullptr), 10), 0);
  EXPECT_EQ(r.read_data(buffer, 0), 0);
  EXPECT_EQ(r.read_data(static_cast<int*>(nullptr)), 0);
  EXPECT_EQ(r.read_cdata(nullptr, 10), 0);
  EXPECT_EQ(r.read_cdata(buffer, 0), 0);
  EXPECT_EQ(r.read_block(nullptr, 10, 0), 0);
  EXPECT_EQ(r.read_block(buffer, 0, 0), 0);
  (void)value;
  // The arguments are checked before any input is read, so after a refused call the reader is
  // still at the same place.
  EXPECT_EQ(r.pos, 0u);  // nothing was consumed
  std::string text = log.text();
  for (const char* m :
       {"Error in zarn_xml_reader::read_tag(), NULL dest?\n",
        "Error in zarn_xml_reader::read_tag(), dest is too small?\n",
        "Error in zarn_xml_reader::read_data(char[]), NULL dest?\n",
        "Error in zarn_xml_reader::read_data(char[]), dest is too small?\n",
        "Error in zarn_xml_reader::read_data(int), NULL dest?\n",
        "Error in zarn_xml_reader::read_cdata(), NULL dest?\n",
        "Error in zarn_xml_reader::read_cdata(), dest is too small?\n",
        "Error in zarn_xml_reader::read_block(), NULL dest?\n",
        "Error in zarn_xml_reader::read_block(), dest is too small?\n"})
    EXPECT_THAT(text, HasSubstr(m));

  log.clear();
  zarn_xml_file_reader none(nullptr);
  // Without a file the reader behaves as if its input were empty: the tag read returns 0, and the
  // constructor has already reported the null handle.
  EXPECT_EQ(none.read_tag(buffer, sizeof buffer), 0);
  EXPECT_THAT(log.text(),
              HasSubstr("Error in zarn_xml_file_reader::zarn_xml_file_reader(), NULL file handle.\n"));
}

TEST(XmlReader, FileReaderReadsTheStream) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("<a>x</a>", f);
  std::rewind(f);
  {
    zarn_xml_file_reader r(f);
    char tag[10], text[10];
    EXPECT_EQ(r.read_tag(tag, sizeof tag), 1);
    // Reading the text also takes "</a>", the last bytes of the file, which is why the next fgetc
    // below meets the end.
    EXPECT_EQ(r.read_data(text, sizeof text), 1);
    EXPECT_STREQ(text, "x");
  }
  EXPECT_EQ(std::fgetc(f), EOF);  // the stream is still open and at its end
  std::fclose(f);
}

TEST(XmlReader, HeaderCheckTable) {
  vtest::LogCapture log;
  const std::string w = "Warning in zarn_xml_reader::check_xml_header_string(), ";
  // The accepted rows show what the check tolerates: either order of the two attributes, capitals
  // in "XML", spaces around "=", any quoted value and a line without its closing "?>". Both
  // attributes are required, a further one is refused, and the values must stand in double quotes.
  struct Row {
    const char* line;
    int result;
    std::string report;
  } rows[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
      {"<?xml encoding=\"ISO-8859-1\" version=\"1.0\"?>", 1, ""},
      {"<?XML version = \"2\"   encoding=  \"x\" ?>", 1, ""},
      {"<?xml version=\"1.0\" encoding=\"a\"", 1, ""},
      {"<?xml version=\"1.0\" encoding=\"a\" standalone=\"yes\"?>", 0, w + "unknown tag found."},
      {"<xml version=\"1.0\" encoding=\"a\"?>", 0, w + "missing opening '<?xml' tag."},
      {"", 0, w + "missing opening '<?xml' tag."},
      {"<?xml", 0, w + "didn't get either version or encoding."},
      {"<?xml ?>", 0, w + "didn't get either version or encoding."},
      {"<?xml version=\"1.0\"?>", 0, w + "didn't get encoding."},
      {"<?xml encoding=\"a\"?>", 0, w + "didn't get version."},
      {"<?xml version \"1.0\"?>", 0, w + "'version' tag found, but no version."},
      {"<?xml version=1.0?>", 0, w + "'version' tag found, but no opening version quote."},
      {"<?xml version=\"1.0?>", 0, w + "'version' tag found, but no closing version quote."},
      {"<?xml version=\"1\" encoding?>", 0, w + "'encoding' tag found, but no encoding."},
      {"<?xml version=\"1\" encoding='a'?>", 0,
       w + "'encoding' tag found, but no opening encoding quote."},
      {"<?xml version=\"1\" encoding=\"a?>", 0,
       w + "'encoding' tag found, but no closing encoding quote."},
  };
  for (const Row& row : rows) {
    log.clear();
    EXPECT_EQ(zarn_xml_reader::check_xml_header_string(row.line), row.result) << row.line;
    // Compared in full, not by substring, so each refused line must give exactly one report, the
    // first problem found, and each accepted line none.
    EXPECT_EQ(log.text(), row.report.empty() ? "" : row.report + "\n") << row.line;
  }
  EXPECT_EQ(zarn_xml_reader::check_xml_header_string(nullptr), 0);
}

}  // namespace
