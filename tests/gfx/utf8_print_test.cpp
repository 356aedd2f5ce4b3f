// Tests of the ASCII transliteration: the decoder's exact rules, the
// replacement table and the three output forms.
#include "gfx/utf8_print.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wx/debug.h>

#include "gfx/utf8_table.h"

namespace {

// FromUTF8 turns malformed input into an empty string, so this helper suits valid UTF-8; the tests
// of broken bytes call utf8_buffer_print() directly.
std::string translit(const char* utf8) {
  return std::string(wx_utf8_buffer_print(wxString::FromUTF8(utf8)).ToAscii());
}

// Every code point and byte count the decoder takes from bytes, up to the NUL.
std::string decode_all(const std::string& bytes) {
  // Entries read "code point/bytes", so "\xC3\xA9" gives "233/2". The loop relies on the decoder
  // returning null at the NUL and moving forward otherwise.
  std::string out;
  const char* p = bytes.c_str();
  int cp = -1;
  for (;;) {
    const char* next = utf8_extract_glyph(p, &cp);
    if (!next) break;
    out += (out.empty() ? "" : " ") + std::to_string(cp) + "/" + std::to_string(next - p);
    p = next;
  }
  return out;
}

}  // namespace

TEST(Utf8Decoder, FollowsTheLeadByteRules) {
  struct Row {
    const char* what;
    std::string bytes;
    const char* decoded;  // code point / bytes consumed
  };
  // The lead byte gives its low bits and each continuation six more: E2 82 AC is 2 * 4096 + 2 * 64
  // + 44 = 8364. A sequence cut short yields what was gathered so far, so E2 82 before "x" is 2 *
  // 64 + 2 = 130, and the "x" is decoded afresh. Literals such as "\xC3" "A" are split because a
  // hex escape would otherwise swallow the letter as a further digit.
  const Row rows[] = {
      {"ascii", "Az\x7f", "65/1 122/1 127/1"},
      {"two bytes", "\xC3\xA9", "233/2"},
      {"three bytes", "\xE2\x82\xAC", "8364/3"},
      {"four bytes", "\xF0\x9F\x98\x80", "128512/4"},
      {"lone continuation 128", "\x80", "0/1"},
      {"lone continuation 169", "\xA9", "41/1"},
      {"lone continuation 191", "\xBF", "63/1"},
      {"two-byte lead before A", "\xC3" "A", "3/1 65/1"},
      {"two-byte lead at the end", "\xDF", "31/1"},
      {"three-byte lead with one continuation", "\xE2\x82" "x", "130/2 120/1"},
      {"three-byte lead cut by a new lead", "\xE2\xC3\xA9", "2/1 233/2"},
      {"four-byte lead with two continuations", "\xF0\x9F\x98", "2008/3"},
      {"four-byte lead alone", "\xF7", "7/1"},
      {"overlong form is not checked", "\xC0\x80", "0/2"},
      {"surrogate is not checked", "\xED\xA0\x80", "55296/3"},
      {"above U+10FFFF is not checked", "\xF7\xBF\xBF\xBF", "2097151/4"},
      {"bytes 248 to 255", "\xF8\xFC\xFF", "46/1 46/1 46/1"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(decode_all(row.bytes), row.decoded) << row.what;

  int cp = 1234;
  EXPECT_EQ(utf8_extract_glyph("", &cp), nullptr);
  EXPECT_EQ(cp, 1234);  // left untouched at the NUL
}

TEST(Utf8Transliteration, BytesThroughDecoderAndTable) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* ascii;
  };
  // These follow from the decoder's values. C3 before "A" becomes code point 3, which has no
  // replacement and prints as "."; a lone 80 and the pair C0 80 both become 0, which ends the
  // conversion like a real NUL, so "cd" is lost; E2 82 becomes 130, whose replacement is a comma.
  const Case cases[] = {
      {"lead byte before A", "\xC3" "A", ".A"},
      {"lone 128 ends the conversion", "ab\x80" "cd", "ab"},
      {"overlong NUL ends the conversion", "ab\xC0\x80" "cd", "ab"},
      {"lone 169 is a parenthesis", "\xA9", ")"},
      {"byte 255", "x\xFFy", "x.y"},
      {"truncated three-byte sequence gives its partial value", "\xE2\x82", ","},  // U+0082
      {"surrogate", "\xED\xA0\x80", "."},
  };
  for (const Case& c : cases) {
    Buffer out;
    utf8_buffer_print(c.bytes.c_str(), out);
    EXPECT_STREQ(out.text(), c.ascii) << c.what;
  }
  // Null input is accepted and adds nothing.
  Buffer out;
  utf8_buffer_print(nullptr, out);
  EXPECT_EQ(out.length(), 0);
}

TEST(Utf8Transliteration, TextSamples) {
  struct Row {
    const char* utf8;
    const char* ascii;
  };
  // A null second column means that the text must come out unchanged. Characters without a
  // replacement give one "." per code point, not per byte, so the two ideographs give two dots.
  // Control codes 0x11 to 0x15 have replacements of their own, unlike 0x01 or 0x1f.
  const Row rows[] = {
      {"plain\tASCII ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./\r\nline 2", nullptr},
      {"Straße", "Strasse"},
      {"Äpfel", "Aepfel"},
      {"résumé", "resume"},
      {"naïve", "naive"},
      {"Ørsted", "Orsted"},
      {"œuvre", "oeuvre"},
      {"Öl über Ärger", "Oel ueber Aerger"},
      {"5 €", "5 EU"},
      {"© 2014", "(C) 2014"},
      {"½", "1/2"},
      {"…", "..."},
      {"‰", "%."},
      {"™", "TM"},
      {"a–b—c", "a-b-c"},
      {"‘quoted’ “double”", "'quoted' \"double\""},
      {"漢字", ".."},
      {"αβγ Ωμέγα", "... ....."},
      {"Привет", "......"},
      {"😀!", ".!"},
      {"\x7f\x01\x1f\x0b", "...."},
      {"\x11\x12\x13\x14\x15\x16", "-\"\"''."},
      {"£ ¥ « » ± ² ¼ ¾ ¿ × ÷", "L YEN << >> +- ^2 1/4 3/4 ? x /"},
      {"Ǆ ǅ ǆ Ǉ ǈ ǉ Ĳ ĳ Æ æ ß", "DZ Dz dz LJ Lj lj IJ ij AE ae ss"},
      {"ˈ ˌ ˜ ̃ ̈ ̲ ̚", "' . ~ ~ .. _ ."},
      {"‼ ⁇ ⁈ ⁉ • ⁒ ₤ ;", "!! ?? ?! !? * % L ;"},
      {"ʹ ͵ ΄ Ӑ ӕ Ӧ ӧ Ө", "' , ' A ae O o ."},
  };
  for (const Row& row : rows)
    EXPECT_EQ(translit(row.utf8), row.ascii ? row.ascii : row.utf8) << row.utf8;
}

TEST(Utf8Transliteration, WindowsCodePageRange) {
  // U+0080 to U+009F read as the Windows-1252 characters of those bytes.
  const char* want[32] = {"EU", " ",  ",",  "f",  ",,", "...", ".",  ".",  "^",  "%.", "S",
                          "<",  "OE", " ",  "Z",  " ",  " ",   "'",  "'",  "\"", "\"", "*",
                          "-",  "-",  "~",  "TM", "S",  ">",   "oe", " ",  "z",  "Y"};
  for (int cp = 0x80; cp <= 0x9F; cp++) {
    wxString one(wxUniChar(static_cast<unsigned>(cp)));
    // The index is the distance from 0x80: code point 0x99 is checked against want[25], "TM".
    EXPECT_EQ(std::string(wx_utf8_buffer_print(one).ToAscii()), want[cp - 0x80]) << cp;
  }
}

TEST(Utf8Transliteration, TableIsSortedAsciiAndComplete) {
  // The size is fixed here and again in the count further down; adding or removing a row means
  // changing both.
  ASSERT_EQ(utf8_ascii_replacement_table_size, 648);
  int previous = 0;
  for (int i = 0; i < utf8_ascii_replacement_table_size; i++) {
    const utf8_ascii_replacement_row& row = utf8_ascii_replacement_table[i];
    // Strictly increasing from 0 rules out duplicates as well as a row for code point 0.
    EXPECT_GT(row.code_point, previous) << i;
    previous = row.code_point;
    size_t n = strlen(row.replacement);
    EXPECT_TRUE(n >= 1 && n <= 5) << row.code_point;
    for (size_t k = 0; k < n; k++)
      EXPECT_TRUE(row.replacement[k] >= 32 && row.replacement[k] <= 126) << row.code_point;
    // Both sides are char pointers, so this compares addresses: the lookup must hand out the
    // table's own string, not an equal copy.
    EXPECT_EQ(utf8_ascii_replacement(row.code_point), row.replacement);
    // No listed code point is one of the copied ones.
    EXPECT_FALSE(row.code_point == 9 || row.code_point == 10 || row.code_point == 13 ||
                 (row.code_point >= 32 && row.code_point <= 126))
        << row.code_point;
  }
  // Every code point outside the table and the copied set gives one ".".
  int listed = 0;
  // Starts at 1 because 0 ends a conversion. The range covers the whole table: listed reaches 648
  // only if all rows lie below 0x3000 and outside the surrogates. A row added beyond that needs a
  // higher bound.
  for (int cp = 1; cp < 0x3000; cp++) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string out(wx_utf8_buffer_print(wxString(wxUniChar(static_cast<unsigned>(cp)))).ToAscii());
    const char* replacement = utf8_ascii_replacement(cp);
    if (cp == 9 || cp == 10 || cp == 13 || (cp >= 32 && cp <= 126))
      ASSERT_EQ(out, std::string(1, static_cast<char>(cp)));
    else if (replacement) {
      ASSERT_EQ(out, replacement);
      listed++;
    } else
      ASSERT_EQ(out, ".") << cp;
  }
  EXPECT_EQ(listed, 648);
  // Lookups below the first row, far above the last and with a negative number must all miss
  // cleanly.
  EXPECT_EQ(utf8_ascii_replacement(0), nullptr);
  EXPECT_EQ(utf8_ascii_replacement(0x10FFFF), nullptr);
  EXPECT_EQ(utf8_ascii_replacement(-5), nullptr);
}

TEST(Utf8Transliteration, FormsAppendAndTheBufferKeepsItsCapacityRule) {
  wxString out("> ");
  wx_utf8_buffer_print(wxString::FromUTF8("é€"), out);
  wx_utf8_buffer_print(wxString::FromUTF8("é€"), out);
  // The prefix survives and the second call adds to the first: "é" gives "e" and "€" gives "EU",
  // twice.
  EXPECT_EQ(std::string(out.ToAscii()), "> eEUeEU");

  Buffer b;
  b.append("x=");
  wx_utf8_buffer_print(wxString::FromUTF8("Ä"), b);
  EXPECT_STREQ(b.text(), "x=Ae");

  // Length 5998: one more copied character fits, the next is dropped.
  std::string filler(5998, 'a');
  Buffer almost;
  almost.append(filler.c_str());
  wx_utf8_buffer_print(wxString("bc"), almost);
  // "b" lands at index 5998 and makes the length 5999; "c" finds no room and leaves the length
  // alone.
  EXPECT_EQ(almost.length(), 5999);
  EXPECT_EQ(almost.text()[5998], 'b');
  // The fallback is a single character too.
  wx_utf8_buffer_print(wxString::FromUTF8("漢"), almost);
  EXPECT_EQ(almost.length(), 5999);
  // A replacement string still meets the buffer's string capacity rule.
  Buffer room;
  room.append(filler.c_str());
  wx_utf8_buffer_print(wxString::FromUTF8("€x"), room);
  // "EU" starts at 5998, where one character still fits: "E" is stored and "U" is lost. The length
  // nevertheless counts 6000, one more than strlen() finds, and the "x" after it is dropped.
  EXPECT_EQ(room.length(), 6000);
  EXPECT_EQ(strlen(room.text()), 5999u);
  EXPECT_EQ(room.text()[5998], 'E');
  Buffer full;
  full.append(std::string(5999, 'a').c_str());
  wx_utf8_buffer_print(wxString::FromUTF8("™"), full);
  // With 5999 characters present nothing of "TM" fits. The text stays as it was, yet the length
  // moves to 6000.
  EXPECT_EQ(full.length(), 6000);
  EXPECT_EQ(std::string(full.text()), std::string(5999, 'a'));
}

TEST(Utf8Transliteration, FailedConversionCountsAsEmpty) {
  wxString unencodable;
  unencodable += wxUniChar(0x41);
  // One past the last Unicode code point, 0x10FFFF, so the string has no UTF-8 form. The valid "A"
  // before it is lost too: the conversion fails as a whole.
  unencodable += wxUniChar(0x110000);
  // The toolkit asserts on the unencodable character; that is its business.
  wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
  wxString out("kept");
  wx_utf8_buffer_print(unencodable, out);
  Buffer b;
  b.append("kept");
  wx_utf8_buffer_print(unencodable, b);
  wxSetAssertHandler(previous);
  EXPECT_EQ(std::string(out.ToAscii()), "kept");
  EXPECT_STREQ(b.text(), "kept");
  EXPECT_EQ(wx_utf8_buffer_print(wxString()), wxString());
}
