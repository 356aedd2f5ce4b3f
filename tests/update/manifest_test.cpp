// The manifest line format, the local file manifest and the exclude list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/record_file.h"
#include "core/words.h"
#include "tests/common/log_capture.h"
#include "tests/common/small_tmpfs.h"
#include "tests/common/test_servers.h"
#include "update/exclude_manifest.h"
#include "update/manifest.h"

using ::testing::HasSubstr;

namespace {

// The tests here drive the manifest code through real files in temporary directories. Some feed
// single lines to the parser; others load, update, save and reload whole lists, then compare the
// linked list, the name lookup, the file bytes and the captured log. The list order and the lookup
// are separate structures over the same entries, so many tests check both after a change. Entries
// filled in by hand borrow their strings, and those pointers are cleared before the entry is
// destroyed. The text below is the exact preamble a save writes, blank line included, and a load
// skips it as comments.
const char kHeader[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// At 32 bytes it is long enough for a save to write it without a short-hash report, so tests that
// compare the whole log stay free of extra lines.
const char kHash[] = "0123456789abcdef0123456789abcdef";  // 32 bytes

// A copy of one list entry by value, so that whole lists can be compared with == and still be read
// after the manifest has changed.
struct Listed {
  std::string name, hash;
  int64_t size;
  bool operator==(const Listed& o) const { return name == o.name && hash == o.hash && size == o.size; }
};
// Lets a failed comparison print name, hash and size instead of raw bytes; the test library finds
// it by argument-dependent lookup, because it sits in the same namespace as Listed.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.name << "|" << l.hash << "|" << l.size << "}";
}

// Walks the next pointers, not the lookup index, so the result shows list order and duplicates. A
// null name or hash becomes "(none)", since building a std::string from a null pointer is
// undefined.
std::vector<Listed> listed(const quv_file_manifest_entry* head) {
  std::vector<Listed> out;
  for (const quv_file_manifest_entry* e = head; e; e = e->next)
    out.push_back({e->name ? e->name : "(none)", e->hash ? e->hash : "(none)", e->size});
  return out;
}

// Finds an entry through the manifest's own lookup, with a key that has just its name set. The
// result is null when the name is absent; otherwise it points into the manifest and must not be
// deleted by the caller.
quv_file_manifest_entry* named(quv_file_manifest& m, const char* name) {
  quv_file_manifest_entry key;
  key.name = const_cast<char*>(name);
  quv_file_manifest_entry* found = m.get(&key);
  // The name is borrowed from the caller, so it is taken out before key is destroyed and its
  // destructor runs.
  key.name = nullptr;
  return found;
}

// The result and the entry are separate answers: 1 with an entry is a record, 1 without one is a
// blank or comment line, and 0 is a syntax error. The rows also fix the limits of the hash check:
// nine characters are too few and ten are enough, and capitals are refused at the start
// ("ABCDEF0123") but accepted after the tenth character ("0123456789ABCDEF").
TEST(ManifestLine, ParseTable) {
  vtest::LogCapture log;
  const std::string hash_error = "Syntax error in file manifest - bad or missing hash field for line:\n";
  const std::string size_error = "Syntax error in file manifest - bad or missing file size for line:\n";
  const std::string name_error = "Syntax error in file manifest - missing file name for line:\n";
  struct Row {
    const char* line;
    int result;
    bool entry;
    const char* hash;
    int64_t size;
    const char* name;
    std::string report;  // the first report; the line itself follows
  } rows[] = {
      {"0123456789 5 a", 1, true, "0123456789", 5, "a", ""},
      {"0123456789abcdef0123 4096 bin/client image", 1, true, "0123456789abcdef0123", 4096,
       "bin/client image", ""},
      {"0123456789ABCDEF 5 a", 1, true, "0123456789ABCDEF", 5, "a", ""},
      {" \t0123456789\t-3\t\tname  with  spaces  ", 1, true, "0123456789", -3, "name  with  spaces  ", ""},
      {"0123456789 5 file\r", 1, true, "0123456789", 5, "file\r", ""},
      {"0123456789\r 5 a", 1, true, "0123456789\r", 5, "a", ""},
      {"0123456789 +7x a", 1, true, "0123456789", 7, "a", ""},
      {"", 1, false, nullptr, 0, nullptr, ""},
      {"    \t ", 1, false, nullptr, 0, nullptr, ""},
      {"  # comment", 1, false, nullptr, 0, nullptr, ""},
      {"#0123456789 5 a", 1, false, nullptr, 0, nullptr, ""},
      {"012345678 5 a", 0, false, nullptr, 0, nullptr, hash_error},
      {"ABCDEF0123 5 a", 0, false, nullptr, 0, nullptr, hash_error},
      {"01234 6789 5 a", 0, false, nullptr, 0, nullptr, hash_error},
      {"012345678", 0, false, nullptr, 0, nullptr, hash_error},
      {"0123456789 x a", 0, false, nullptr, 0, nullptr, size_error},
      {"0123456789 -x a", 0, false, nullptr, 0, nullptr, size_error},
      {"0123456789", 0, false, nullptr, 0, nullptr, size_error},
      {"0123456789   ", 0, false, nullptr, 0, nullptr, size_error},
      {"0123456789 5", 0, false, nullptr, 0, nullptr, name_error},
      {"0123456789 5 \t ", 0, false, nullptr, 0, nullptr, name_error},
  };
  for (const Row& row : rows) {
    log.clear();
    // A non-null marker that is not a real entry: it shows that the parser itself stores null for
    // comments and errors. Were the pointer left alone, the next assertion would fail for those
    // rows.
    quv_file_manifest_entry* entry = reinterpret_cast<quv_file_manifest_entry*>(1);
    EXPECT_EQ(parse_manifest_entry("file manifest", row.line, &entry), row.result) << row.line;
    // This has to stop the test on a mismatch, because the marker value 1 would otherwise be
    // dereferenced and deleted below.
    ASSERT_EQ(entry != nullptr, row.entry) << row.line;
    if (entry) {
      EXPECT_STREQ(entry->hash, row.hash) << row.line;
      EXPECT_EQ(entry->size, row.size) << row.line;
      EXPECT_STREQ(entry->name, row.name) << row.line;
      EXPECT_EQ(entry->next, nullptr);
      // The parser hands over a new entry, and the caller has to delete it.
      delete entry;
    }
    // An error report is the message followed by the offending line and a line feed. Rows without
    // a message demand an empty log, so comments and blank lines have to be skipped silently.
    EXPECT_EQ(log.text(), row.report.empty() ? "" : row.report + row.line + "\n") << row.line;
  }
}

// The size word takes is_int's verdict and atoi's way of reading (sign,
// digits, anything after them ignored), 64 bits wide: every size a file
// written with 32-bit sizes holds reads as before, larger ones read whole,
// and one past 2^63-1 either way is a syntax error rather than a wrapped
// value.
TEST(ManifestLine, SizeWords) {
  vtest::LogCapture log;
  struct {
    const char* word;
    bool accepted;
    int64_t size;
  } rows[] = {
      {"0", true, 0},
      {"123456789", true, 123456789},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483648LL},
      {"4294967296", true, 4294967296LL},
      {"9999999999", true, 9999999999LL},
      {"9223372036854775807", true, INT64_MAX},
      {"0000000000000000000000012", true, 12},
      {"12abc", true, 12},
      {"12\r", true, 12},
      {"+12", true, 12},
      {"+", true, 0},
      {"+x", true, 0},
      {"-5", true, -5},
      {"-2147483649", true, -2147483649LL},
      {"-9223372036854775807", true, -INT64_MAX},
      {"9223372036854775808", false, 0},
      {"99999999999999999999", false, 0},
      {"-9223372036854775808", false, 0},
      {"-", false, 0},
      {"-x", false, 0},
      {"x1", false, 0},
      {"\r5", false, 0},
  };
  for (const auto& row : rows) {
    // Hash and name are valid in each row, so the size word alone decides the result. For "12abc"
    // the line is the hash, then "12abc name", and the parser must give 12 and still find the name
    // after the whole word.
    std::string line = std::string(kHash) + " " + row.word + " name";
    quv_file_manifest_entry* entry = nullptr;
    EXPECT_EQ(parse_manifest_entry("file manifest", line.c_str(), &entry), row.accepted ? 1 : 0) << row.word;
    // The accepted range is symmetric: -9223372036854775807 is read, while -9223372036854775808 is
    // refused although an int64_t could hold it.
    ASSERT_EQ(entry != nullptr, row.accepted) << row.word;
    if (entry) {
      EXPECT_EQ(entry->size, row.size) << row.word;
    }
    // Deleting null does nothing, so the refused rows need no test here.
    delete entry;
  }
}

// A hash word longer than the parser's limit is shortened, not refused. Of the 7000 characters
// 5999 are kept, and the other 1001 have to be skipped as part of the same word, or they would be
// taken for the size and the line would fail.
TEST(ManifestLine, LongHashIsCutAndSourceNamed) {
  vtest::LogCapture log;
  std::string line = std::string(7000, 'a') + " 1 n";
  quv_file_manifest_entry* entry = nullptr;
  ASSERT_EQ(parse_manifest_entry("downloaded data", line.c_str(), &entry), 1);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->hash), std::string(5999, 'a'));
  EXPECT_STREQ(entry->name, "n");
  delete entry;

  // The first argument is just the name of the source for the report. A null one must still give a
  // report, with "(null)" in its place.
  EXPECT_EQ(parse_manifest_entry("downloaded data", "zz", &entry), 0);
  EXPECT_EQ(parse_manifest_entry(nullptr, "zz", &entry), 0);
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Syntax error in downloaded data - bad or missing hash field for line:\nzz\n"));
  EXPECT_THAT(text, HasSubstr("Syntax error in (null) - bad or missing hash field for line:\nzz\n"));
}

TEST(ManifestEntry, UpdateHash) {
  quv_file_manifest_entry e;
  EXPECT_EQ(e.name, nullptr);
  EXPECT_EQ(e.hash, nullptr);
  EXPECT_EQ(e.size, 0);
  e.update_hash("abc");
  EXPECT_STREQ(e.hash, "abc");
  // Here the argument is the very string being replaced, so the new copy must be made before the
  // old one is released.
  e.update_hash(e.hash);  // its own hash
  EXPECT_STREQ(e.hash, "abc");
  // Null clears the hash; it does not store an empty string.
  e.update_hash(nullptr);
  EXPECT_EQ(e.hash, nullptr);
}

// Fixes the saved format byte for byte: hash, one space, the size right-aligned in ten columns,
// one space, then the name to the end of the line. The size -12 therefore gets seven padding
// spaces, while 4294967297 fills the ten columns exactly and INT64_MAX, with 19 digits, widens the
// field instead of being cut.
TEST(Manifest, SaveWritesTheExactLayout) {
  vtest::LogCapture log;
  vtest::TempDir dir;
  quv_file_manifest m;
  quv_file_manifest_entry e;
  struct {
    const char* name;
    const char* hash;
    int64_t size;
  } updates[] = {
      {"first", kHash, 1234567890},
      {"sub/dir/with space ", "0123456789ab", 5},  // 12-byte hash
      {"negative", kHash, -12},
      {"big", "0123456789abcdef0123", 2147483647},
      {"pack 4g", kHash, 4294967297LL},
      {"pack max", kHash, INT64_MAX},
  };
  // One entry is reused for the six updates, so the manifest has to keep its own copies of the
  // strings. The names all differ, which makes each update an insertion.
  for (auto& u : updates) {
    e.name = const_cast<char*>(u.name);
    e.hash = const_cast<char*>(u.hash);
    e.size = u.size;
    m.update_entry(&e);
  }
  // Both pointers refer to string literals and must be gone before e is destroyed.
  e.name = e.hash = nullptr;
  std::string path = dir.file("update_manifest.lst");
  ASSERT_EQ(m.save_file(path.c_str()), 1);
  // New entries go to the head, so the file lists them newest first.
  std::string expected = std::string(kHeader) +
                         std::string(kHash) + " 9223372036854775807 pack max\n" +
                         std::string(kHash) + " 4294967297 pack 4g\n" +
                         "0123456789abcdef0123 2147483647 big\n" +
                         std::string(kHash) + "        -12 negative\n" +
                         "0123456789ab          5 sub/dir/with space \n" +
                         std::string(kHash) + " 1234567890 first\n";
  EXPECT_EQ(vtest::read_file(path), expected);
  EXPECT_FALSE(vtest::file_exists(path + ".tmp"));
  // The 12-byte hash is reported but still written, and the save succeeds. The 20-byte hash of
  // "big" draws no report.
  EXPECT_EQ(log.text(),
            "Error in quv_file_manifest::save_file(), file 'sub/dir/with space ' had short hash len of "
            "12.\n\n");

  // Loading the saved file gives the same list back, short hash included.
  quv_file_manifest again;
  // The 12-byte hash loads again because the parser asks for ten characters at least. Loading
  // appends in file order, so the newest-first order survives the round trip.
  EXPECT_EQ(again.load_file(path.c_str()), 6);
  EXPECT_EQ(listed(again.head), listed(m.head));
}

// Zero entries is a valid result for both directions: the save returns 1 and the load returns 0,
// which differs from the -1 given for a file that cannot be read.
TEST(Manifest, EmptyManifestSavesTheHeaderOnly) {
  vtest::TempDir dir;
  quv_file_manifest m;
  ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
  EXPECT_EQ(vtest::read_file(dir.file("m.lst")), kHeader);
  quv_file_manifest again;
  EXPECT_EQ(again.load_file(dir.file("m.lst").c_str()), 0);
  EXPECT_EQ(again.head, nullptr);
}

TEST(Manifest, LoadUpdateSaveLoadRoundTrip) {
  vtest::TempDir dir;
  // The same path is loaded, then overwritten by the save further down, so the second load sees
  // nothing of the hand-written layout.
  std::string path = dir.file("m.lst");
  // Hand-written file: CR LF line ends, comments, blank lines, tabs.
  vtest::write_file(path,
                    "# comment\r\n"
                    "\r\n"
                    "aaaaaaaaaaaaaaaaaaaa 10 one\r\n"
                    "  \tbbbbbbbbbbbbbbbbbbbb\t20\ttwo words\n"
                    "   # indented comment\n"
                    "cccccccccccccccccccc 30 three");
  quv_file_manifest m;
  // The count is of records, not lines: three of the six lines are comments or blank. The last
  // record has no line feed and still counts.
  ASSERT_EQ(m.load_file(path.c_str()), 3);
  // The name is "one" without its CR, because the line reader removes the line end before parsing.
  // The parser alone would keep it, as the "file\r" row of ParseTable shows.
  EXPECT_EQ(listed(m.head), (std::vector<Listed>{{"one", "aaaaaaaaaaaaaaaaaaaa", 10},
                                                 {"two words", "bbbbbbbbbbbbbbbbbbbb", 20},
                                                 {"three", "cccccccccccccccccccc", 30}}));

  quv_file_manifest_entry e;
  e.name = const_cast<char*>("two words");
  e.hash = const_cast<char*>("dddddddddddddddddddd");
  e.size = 21;
  // The name is already listed, so hash and size change while the entry keeps its place between
  // "one" and "three".
  m.update_entry(&e);  // in place
  e.name = const_cast<char*>("four");
  e.hash = const_cast<char*>("eeeeeeeeeeeeeeeeeeee");
  e.size = 40;
  // A new name goes in front, unlike entries read from a file, which are appended.
  m.update_entry(&e);  // at the head
  e.name = e.hash = nullptr;
  quv_file_manifest_entry* two = named(m, "two words");
  ASSERT_NE(two, nullptr);
  EXPECT_STREQ(two->hash, "dddddddddddddddddddd");
  EXPECT_EQ(two->size, 21);
  EXPECT_EQ(named(m, "Four"), nullptr);  // names are case-sensitive

  ASSERT_EQ(m.save_file(path.c_str()), 1);
  quv_file_manifest again;
  ASSERT_EQ(again.load_file(path.c_str()), 4);
  std::vector<Listed> expected = {{"four", "eeeeeeeeeeeeeeeeeeee", 40},
                                  {"one", "aaaaaaaaaaaaaaaaaaaa", 10},
                                  {"two words", "dddddddddddddddddddd", 21},
                                  {"three", "cccccccccccccccccccc", 30}};
  EXPECT_EQ(listed(again.head), expected);
  // Checks the lookup as well as the list: a load that linked entries without indexing them would
  // pass the comparison above and fail here.
  for (const Listed& l : expected) {
    quv_file_manifest_entry* found = named(again, l.name.c_str());
    ASSERT_NE(found, nullptr) << l.name;
    EXPECT_EQ(found->hash, l.hash);
  }
}

// The third line has a good hash, but "three" stands where the size belongs. Loading stops there
// with -1 instead of a count; the two earlier entries stay listed and can be looked up, and the
// valid fourth line is not loaded.
TEST(Manifest, SyntaxErrorKeepsTheEntriesBeforeIt) {
  vtest::LogCapture log;
  vtest::TempDir dir;
  std::string path = dir.file("m.lst");
  vtest::write_file(path,
                    "aaaaaaaaaaaaaaaaaaaa 1 one\n"
                    "bbbbbbbbbbbbbbbbbbbb 2 two\n"
                    "cccccccccccccccccccc three\n"
                    "dddddddddddddddddddd 4 four\n");
  quv_file_manifest m;
  EXPECT_EQ(m.load_file(path.c_str()), -1);
  EXPECT_EQ(listed(m.head), (std::vector<Listed>{{"one", "aaaaaaaaaaaaaaaaaaaa", 1},
                                                 {"two", "bbbbbbbbbbbbbbbbbbbb", 2}}));
  EXPECT_NE(named(m, "two"), nullptr);
  EXPECT_EQ(named(m, "four"), nullptr);
  EXPECT_EQ(log.text(),
            "Syntax error in file manifest - bad or missing file size for line:\n"
            "cccccccccccccccccccc three\n");

  // A file that does not exist and a null path give the same -1 as a syntax error.
  quv_file_manifest missing;
  EXPECT_EQ(missing.load_file(dir.file("absent").c_str()), -1);
  EXPECT_EQ(missing.load_file(nullptr), -1);
}

// load_file reads in large blocks; it must give what reading line by line
// with fget_line and parsing each line gives: the same entries, result and
// reports, whatever the block size, for lines at and over the 1023-byte
// limit, CR, CR LF and NUL ends at block boundaries, no final line feed and
// a syntax error after them.
TEST(Manifest, BlockLoadMatchesLineByLineLoad) {
  vtest::LogCapture log;
  vtest::TempDir dir;
  std::string path = dir.file("m.lst");
  auto record = [](const std::string& name) { return std::string(kHash) + " 7 " + name; };
  // The prefix is 35 characters (32 of hash and " 7 "), so 988 letters bring the line to exactly
  // 1023, the most a 1024-byte buffer holds beside its terminating NUL. The next line, 35 + 1500 =
  // 1535 characters, is over the limit.
  const std::string at_limit = record(std::string(1023 - record("").size(), 'a'));
  const std::string over_limit = record(std::string(1500, 'o'));
  // The records are separated by LF, CR LF, a lone CR and a NUL. The NUL needs the constructor
  // that takes a length, since "\0" passed as a plain C string would add nothing.
  const std::string body = "# comment\r\n" + at_limit + "\n" + over_limit + "\r\n" + record("one") +
                           "\r" + record("two") + std::string("\0", 1) + "\n  \n" +
                           record("three\tfour");
  // Four endings: no final line feed, one final line feed, a syntax error with a good record after
  // it that must stay out, and a file whose single line lacks a name.
  const std::string files[] = {
      body,
      body + "\n",
      body + "\n" + record("five") + "\nnot a record\n" + record("six") + "\n",
      std::string(kHash) + " 5\n",
  };
  // The block size is a static member shared by all manifests, so the old value is saved and put
  // back at the end for the tests that follow.
  const int saved_block_size = quv_file_manifest::load_block_size;
  for (const std::string& text : files) {
    vtest::write_file(path, text);
    // The line-by-line reading.
    quv_file_manifest reference;
    int expected_result = 0;
    {
      FILE* f = fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      // This size sets the limit of 1023 characters that the blockwise load has to reproduce.
      char line[1024];
      quv_file_manifest_entry* tail = nullptr;
      while (fget_line(f, line, sizeof line) > 0) {
        quv_file_manifest_entry* entry = nullptr;
        // The source name must be the one load_file uses, because the captured reports are
        // compared as text.
        if (!parse_manifest_entry("file manifest", line, &entry)) {
          expected_result = -1;
          break;
        }
        // Comments and blank lines parse without an entry and are neither linked nor counted.
        if (!entry) continue;
        (tail ? tail->next : reference.head) = entry;
        tail = entry;
        // Adds the entry to the index too, so that the reference is a complete manifest and not
        // just a list.
        reference.index.add(reinterpret_cast<hash_table_thing*>(entry));
        expected_result++;
      }
      fclose(f);
    }
    // The reports of the reference reading are copied before the log is cleared; each blockwise
    // load then starts with an empty log and must produce the same text.
    const std::string expected_log = log.text();
    log.clear();
    EXPECT_NE(expected_log, "");  // every file has a cut line or a syntax error
    // Size 1 puts a block boundary between any two bytes, hence inside each CR LF; 2 and 7 move
    // the boundaries about; 1023 to 1025 lie around the line limit; 1500 lets a block end inside
    // the over-long line.
    for (int block : {fget_line_block_reader::default_block_size, 1, 2, 7, 1023, 1024, 1025, 1500}) {
      SCOPED_TRACE("block " + std::to_string(block));
      quv_file_manifest::load_block_size = block;
      quv_file_manifest m;
      EXPECT_EQ(m.load_file(path.c_str()), expected_result);
      EXPECT_EQ(listed(m.head), listed(reference.head));
      EXPECT_EQ(log.text(), expected_log);
      log.clear();
    }
  }
  quv_file_manifest::load_block_size = saved_block_size;
}

// Two records may share a name, and a load keeps both. The lookup returns one of them and the test
// leaves open which, so it accepts the first or the third entry.
TEST(Manifest, DuplicateNamesStayListed) {
  vtest::TempDir dir;
  std::string path = dir.file("m.lst");
  vtest::write_file(path,
                    "aaaaaaaaaaaaaaaaaaaa 1 same\n"
                    "bbbbbbbbbbbbbbbbbbbb 2 other\n"
                    "cccccccccccccccccccc 3 same\n");
  quv_file_manifest m;
  ASSERT_EQ(m.load_file(path.c_str()), 3);
  EXPECT_EQ(listed(m.head).size(), 3u);
  quv_file_manifest_entry* found = named(m, "same");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found == m.head || found == m.head->next->next);
  // An update changes the one found; both are saved.
  quv_file_manifest_entry e;
  e.name = const_cast<char*>("same");
  e.hash = const_cast<char*>("dddddddddddddddddddd");
  e.size = 9;
  m.update_entry(&e);
  e.name = e.hash = nullptr;
  // Read through the pointer taken before the update, which shows that the entry was changed in
  // place and not replaced.
  EXPECT_STREQ(found->hash, "dddddddddddddddddddd");
  ASSERT_EQ(m.save_file(path.c_str()), 1);
  quv_file_manifest again;
  EXPECT_EQ(again.load_file(path.c_str()), 3);
  // The updater keeps only the record it updated.
  m.drop_other_entries(found);
  // Of "same", "other" and "same" the second "same" record is dropped: the entry passed in stays,
  // and so does the one with another name.
  EXPECT_EQ(listed(m.head).size(), 2u);
  // The lookup must now lead to the surviving entry, not to the one that was removed.
  EXPECT_EQ(named(m, "same"), found);
  // With no duplicate left the call changes nothing, so it can be repeated.
  m.drop_other_entries(found);
  EXPECT_EQ(listed(m.head).size(), 2u);
}

// The journal is a list of names, one per line. A listed name makes its record unknown, meaning
// its hash and size are not to be relied on, until update_entry records that name again.
TEST(Manifest, JournalNamesMarkRecordsUnknownUntilRecordedAgain) {
  vtest::TempDir dir;
  std::string path = dir.file("m.lst");
  vtest::write_file(path,
                    "aaaaaaaaaaaaaaaaaaaa 1 one\n"
                    "bbbbbbbbbbbbbbbbbbbb 2 two words\n"
                    "cccccccccccccccccccc 3 three\n");
  quv_file_manifest m;
  ASSERT_EQ(m.load_file(path.c_str()), 3);
  // A missing journal counts as an empty one and gives 0, unlike a missing manifest, which gives
  // -1.
  EXPECT_EQ(m.load_journal(dir.file("none.pending").c_str()), 0);
  // The second name has no record in the manifest, and the third has no final line feed. Both
  // count towards the 3 returned.
  vtest::write_file(dir.file("m.lst.pending"), "two words\nnot listed\nthree");
  EXPECT_EQ(m.load_journal(dir.file("m.lst.pending").c_str()), 3);
  EXPECT_FALSE(m.is_unknown(named(m, "one")));
  EXPECT_TRUE(m.is_unknown(named(m, "two words")));
  EXPECT_TRUE(m.is_unknown(named(m, "three")));
  std::vector<std::string> unknown;
  for (const char* name : m.unknown_names()) unknown.push_back(name);
  // Sorted because the order of unknown_names is not part of what is tested. "not listed" must be
  // absent, since it has no record.
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown, (std::vector<std::string>{"three", "two words"}));
  quv_file_manifest_entry e;
  e.name = const_cast<char*>("three");
  e.hash = const_cast<char*>("dddddddddddddddddddd");
  e.size = 4;
  m.update_entry(&e);
  e.name = e.hash = nullptr;
  EXPECT_FALSE(m.is_unknown(named(m, "three")));

  // Written whole; no names removes it.
  std::string journal = dir.file("j.pending");
  ASSERT_EQ(quv_write_manifest_journal(journal.c_str(), {"x y", "z"}), 1);
  EXPECT_EQ(vtest::read_file(journal), "x y\nz\n");
  // An empty list is a success that leaves no file behind, so a later load_journal would return 0.
  ASSERT_EQ(quv_write_manifest_journal(journal.c_str(), {}), 1);
  EXPECT_FALSE(vtest::file_exists(journal));
  // The directory does not exist, so the journal cannot be written and the result is 0.
  EXPECT_EQ(quv_write_manifest_journal(dir.file("no dir/j.pending").c_str(), {"x"}), 0);
}

TEST(Manifest, RemoveEntriesForDeletedFiles) {
  vtest::TempDir dir;
  vtest::write_file(dir.file("kept one"), "x");
  vtest::write_file(dir.file("sub/kept"), "x");
  // A name that exists but is a directory must be treated like a deleted file, since a manifest
  // record stands for a regular file.
  mkdir(dir.file("a directory").c_str(), 0755);
  std::string path = dir.file("m.lst");
  vtest::write_file(path,
                    "aaaaaaaaaaaaaaaaaaaa 1 gone\n"
                    "aaaaaaaaaaaaaaaaaaaa 1 kept one\n"
                    "aaaaaaaaaaaaaaaaaaaa 1 a directory\n"
                    "aaaaaaaaaaaaaaaaaaaa 1 sub/kept\n"
                    "aaaaaaaaaaaaaaaaaaaa 1 sub/gone\n");
  quv_file_manifest m;
  ASSERT_EQ(m.load_file(path.c_str()), 5);
  // The result is the number of entries kept, not removed: of five records, "gone", "sub/gone" and
  // the directory go, and two stay.
  EXPECT_EQ(m.remove_entries_for_deleted_files(dir.path().c_str()), 2);
  EXPECT_EQ(listed(m.head), (std::vector<Listed>{{"kept one", "aaaaaaaaaaaaaaaaaaaa", 1},
                                                 {"sub/kept", "aaaaaaaaaaaaaaaaaaaa", 1}}));
  EXPECT_EQ(named(m, "gone"), nullptr);
  EXPECT_EQ(named(m, "a directory"), nullptr);
  EXPECT_NE(named(m, "sub/kept"), nullptr);

  // Without a directory the names are paths of their own.
  quv_file_manifest absolute;
  quv_file_manifest_entry e;
  // An absolute path held in a variable, so that the pointer stored in e stays valid through the
  // update.
  std::string kept = dir.file("kept one");
  e.name = const_cast<char*>(kept.c_str());
  e.hash = const_cast<char*>(kHash);
  absolute.update_entry(&e);
  e.name = const_cast<char*>("/nonexistent/file");
  absolute.update_entry(&e);
  e.name = e.hash = nullptr;
  EXPECT_EQ(absolute.remove_entries_for_deleted_files(""), 1);
  // The first call has already removed the nonexistent file; null must behave like the empty
  // string and keep the same single entry.
  EXPECT_EQ(absolute.remove_entries_for_deleted_files(nullptr), 1);
  EXPECT_STREQ(absolute.head->name, kept.c_str());

  quv_file_manifest empty;
  EXPECT_EQ(empty.remove_entries_for_deleted_files(dir.path().c_str()), 0);
}

// The existence check lists a directory once for its entries; whatever the
// names and file types, the result must be the one a stat of every entry's
// own path gives, in list order, with duplicates and scattered directories.
TEST(Manifest, RemoveEntriesAgreesWithOneStatPerEntry) {
  vtest::TempDir dir;
  auto at = [&](const std::string& name) { return dir.file(name); };
  for (int i = 0; i < 10; i++) vtest::write_file(at("d/f" + std::to_string(i)), "x");
  for (int i = 0; i < 4; i++) vtest::write_file(at("top" + std::to_string(i)), "x");
  // Link targets are relative to the directory holding the link: d/link leads to d/f0 and counts
  // as a regular file, d/dangling leads nowhere, dl is a second way into d, and d/sublink leads to
  // a directory.
  ASSERT_EQ(symlink("f0", at("d/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("d/dangling").c_str()), 0);
  ASSERT_EQ(symlink("d", at("dl").c_str()), 0);
  ASSERT_EQ(symlink("sub", at("d/sublink").c_str()), 0);
  ASSERT_EQ(mkdir(at("d/sub").c_str(), 0755), 0);
  // A fifo exists but is not a regular file, so its record must go. It is also why the check must
  // not open what it finds: opening a fifo for reading can block.
  ASSERT_EQ(mkfifo(at("d/fifo").c_str(), 0644), 0);
  vtest::write_file(at("d/sub/inner"), "x");

  // The names mix directories so that neighbours in the list often differ in parent, and they
  // spell some paths in unusual ways ("d//f7", "d/sub/../f4", "dl/f8"). The last has a
  // 300-character component, longer than common file systems accept, so it cannot exist.
  const std::vector<std::string> names = {
      "d/f0", "top0", "d/link", "d/dangling", "d/sub", "d/sublink", "d/fifo", "d/missing",
      "d/f1", "d/F2",  // another case: not on this file system
      "d/f3/", "d/f3/x", "d/f3/y", "d/f3/z", "d/f3/w",  // a file used as a directory
      "d/sub/../f4", "d/sub/../f5", "d/sub/../sub", "d/sub/../gone", "d/./f6", "d//f7",
      "dl/f0", "dl/f8", "dl/gone", "dl/sub", "dl/sub/inner",
      "top1", "top2", "top3", "gone", "d", "d/f9", "d/f9",  // a duplicate name
      "nodir/a", "nodir/b", "nodir/c", "nodir/d", "d/sub/inner", std::string(300, 'n') + "/x"};
  std::string text;
  for (const std::string& name : names) text += std::string(kHash) + " 1 " + name + "\n";
  std::string path = dir.file("m.lst");
  vtest::write_file(path, text);

  // Runs one comparison. The directory goes to the manifest and base is the matching prefix for
  // stat, so both sides must name the same place. The manifest is loaded afresh because the
  // removal changes it.
  auto check = [&](const char* directory, const std::string& base) {
    SCOPED_TRACE(directory ? directory : "(null)");
    quv_file_manifest m;
    ASSERT_EQ(m.load_file(path.c_str()), static_cast<int>(names.size()));
    // A path longer than the system takes, inserted at the head.
    quv_file_manifest_entry e;
    std::string too_long = "d/" + std::string(4100, 'l');
    e.name = const_cast<char*>(too_long.c_str());
    e.hash = const_cast<char*>(kHash);
    // Added by hand because a line in the file is cut at 1023 characters, while this name has
    // 4102.
    m.update_entry(&e);
    e.name = e.hash = nullptr;
    std::vector<std::string> expected;
    for (const quv_file_manifest_entry* entry = m.head; entry; entry = entry->next) {
      struct stat st;
      // stat follows links, so a link to a regular file counts as present. This is the rule that
      // remove_entries_for_deleted_files has to match.
      if (stat((base + entry->name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        expected.push_back(entry->name);
    }
    EXPECT_EQ(m.remove_entries_for_deleted_files(directory), static_cast<int>(expected.size()));
    std::vector<std::string> kept;
    for (const quv_file_manifest_entry* e = m.head; e; e = e->next) kept.push_back(e->name);
    EXPECT_EQ(kept, expected);
    // Removed names must be gone from the lookup as well as from the list; an index entry left
    // behind would point at a removed record.
    for (const std::string& name : names) {
      bool is_kept = std::find(kept.begin(), kept.end(), name) != kept.end();
      EXPECT_EQ(named(m, name.c_str()) != nullptr, is_kept) << name;
    }
    // A fixed number guards against both sides going wrong together, for example if the files had
    // not been created. d/f9 counts twice, once for each of its two records.
    EXPECT_EQ(kept.size(), 17u);
  };
  check(dir.path().c_str(), dir.path() + "/");
  // Without a directory, names are taken from the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is remembered here and restored at
  // the end for later tests.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  check(nullptr, "");
  check("", "");
  ASSERT_EQ(chdir(cwd), 0);
}

// A manifest of n entries with long names, for the failing saves.
void fill_manifest(quv_file_manifest& m, int n) {
  quv_file_manifest_entry e;
  e.hash = const_cast<char*>(kHash);
  for (int i = 0; i < n; i++) {
    // The index makes each name unique, so update_entry inserts n entries instead of changing one.
    // The padding brings a saved line to about 155 bytes.
    std::string name = "bin/file-" + std::to_string(i) + std::string(100, 'x');
    // The string lives for one pass of the loop, so this relies on the manifest copying the name
    // during update_entry.
    e.name = const_cast<char*>(name.c_str());
    e.size = i;
    m.update_entry(&e);
  }
  e.name = e.hash = nullptr;
}

TEST(Manifest, FailedSaveOnAFullDiskKeepsTheOldFile) {
  vtest::SmallTmpfs disk(64);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  vtest::LogCapture log;
  std::string path = disk.path() + "/update_manifest.lst";
  quv_file_manifest old_list;
  fill_manifest(old_list, 3);
  ASSERT_EQ(old_list.save_file(path.c_str()), 1);
  // Taken before the disk is filled: this is the content that must survive the failed save.
  std::string before = vtest::read_file(path);
  ASSERT_TRUE(disk.fill());

  quv_file_manifest bigger;
  fill_manifest(bigger, 200);  // about 30 KB
  // The save writes to a temporary file beside the target first, so running out of space there
  // leaves the old manifest whole. The partial temporary file has to be removed too, or it would
  // go on using the space.
  EXPECT_EQ(bigger.save_file(path.c_str()), 0);
  EXPECT_EQ(vtest::read_file(path), before);
  EXPECT_FALSE(vtest::file_exists(path + ".tmp"));
  EXPECT_EQ(log.text(), "Error in quv_file_manifest::save_file() - unable to save file '" + path + "'.\n");
}

TEST(Manifest, FailedSaveWithoutATemporaryFileKeepsTheOldFile) {
  vtest::LogCapture log;
  vtest::TempDir dir;
  std::string path = dir.file("update_manifest.lst");
  vtest::write_file(path, "old content\n");
  // The temporary file's name is taken by a directory that is not empty.
  vtest::write_file(path + ".tmp/keep", "x");
  // With a directory in its way the temporary file cannot be created. The save must then fail, not
  // fall back to writing over the target directly.
  quv_file_manifest m;
  fill_manifest(m, 2);
  EXPECT_EQ(m.save_file(path.c_str()), 0);
  EXPECT_EQ(vtest::read_file(path), "old content\n");
  EXPECT_THAT(log.text(), HasSubstr("unable to save file '" + path + "'."));
  // A directory that does not exist cannot be written either.
  EXPECT_EQ(m.save_file(dir.file("missing/m.lst").c_str()), 0);
  // A null path is refused with a report like the other failures, with "(null)" in place of the
  // name.
  EXPECT_EQ(m.save_file(nullptr), 0);
  EXPECT_THAT(log.text(), HasSubstr("unable to save file '(null)'."));
}

TEST(Manifest, SaveReplacesAStaleTemporaryFile) {
  vtest::TempDir dir;
  std::string path = dir.file("m.lst");
  // The leftover is longer than nothing but shorter than the header; the exact comparison below
  // shows that none of its text ends up in the manifest.
  vtest::write_file(path + ".tmp", "left by a crash");
  quv_file_manifest m;
  ASSERT_EQ(m.save_file(path.c_str()), 1);
  EXPECT_EQ(vtest::read_file(path), kHeader);
  EXPECT_FALSE(vtest::file_exists(path + ".tmp"));
}

// A link planted at the manifest or its journal is never followed: not
// read through, and replaced by the save, the file it names untouched.
TEST(Manifest, SaveKeepsPermissionsAndNeverFollowsALink) {
  vtest::TempDir dir;
  std::string kept = dir.file("kept.lst");
  vtest::write_file(kept, "old\n", 0600);
  quv_file_manifest m;
  // The save puts a new file in place of the old one, so the mode has to be carried over: 0600
  // must not widen to the default for new files.
  ASSERT_EQ(m.save_file(kept.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string real = dir.file("real.lst");
  std::string link = dir.file("link.lst");
  // The target is a valid manifest with one record, so following the link would return 1. The -1
  // below therefore shows that the link itself was refused.
  vtest::write_file(real, std::string(kHeader) + "0123456789abcdef0123 5 x\n", 0600);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), (link + ".pending").c_str()), 0);
  EXPECT_EQ(-1, m.load_file(link.c_str()));
  EXPECT_EQ(-1, m.load_journal((link + ".pending").c_str()));
  // m is still empty after the refused load, which is why the new file holds just the header.
  ASSERT_EQ(m.save_file(link.c_str()), 1);
  ASSERT_EQ(quv_write_manifest_journal((link + ".pending").c_str(), {"x"}), 1);
  // lstat looks at the name itself; stat would follow a remaining link and report a regular file
  // either way.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(vtest::read_file(link), kHeader);
  EXPECT_EQ(vtest::read_file(link + ".pending"), "x\n");
  EXPECT_EQ(vtest::read_file(real), std::string(kHeader) + "0123456789abcdef0123 5 x\n");
}

// An exclude list holds bare names, one per line. Leading blanks and the line end are removed, but
// trailing blanks belong to the name, so "trailing" and "trailing  " are different files.
TEST(ExcludeManifest, LoadAndContains) {
  vtest::TempDir dir;
  std::string path = dir.file("exclude.lst");
  vtest::write_file(path,
                    "# none\n"
                    "\n"
                    "   \t\n"
                    "bin/tool\n"
                    "  \tindented name\r\n"
                    "trailing  \n"
                    "  # also a comment\n"
                    "last");
  quv_exclude_manifest x;
  // Four of the eight lines count; the others are blank or comments, indented ones included.
  ASSERT_EQ(x.load_file(path.c_str()), 4);
  std::vector<std::string> names;
  for (const quv_file_manifest_entry* e = x.head; e; e = e->next) {
    names.push_back(e->name);
    // The list reuses the manifest's entry type, but a line gives just a name, so hash and size
    // keep their initial values.
    EXPECT_EQ(e->hash, nullptr);
    EXPECT_EQ(e->size, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bin/tool", "indented name", "trailing  ", "last"}));

  struct {
    const char* name;
    int result;
  } rows[] = {{"bin/tool", 1},   {"Bin/tool", 0}, {"bin/tool ", 0}, {"trailing", 0},
              {"trailing  ", 1}, {"last", 1},     {"indented name", 1}, {"", 0}};
  // Matching is exact: a change of case or an added trailing space makes a different name, and an
  // empty name matches nothing.
  for (auto& row : rows) {
    quv_file_manifest_entry e;
    e.name = const_cast<char*>(row.name);
    EXPECT_EQ(x.contains(&e), row.result) << row.name;
    e.name = nullptr;
  }
  // An entry without a name is answered with 0, so the lookup has to cope with a null name.
  quv_file_manifest_entry nameless;
  EXPECT_EQ(x.contains(&nameless), 0);

  quv_exclude_manifest empty;
  // After a failed load the list is empty but usable, and it excludes nothing.
  EXPECT_EQ(empty.load_file(dir.file("absent").c_str()), -1);
  quv_file_manifest_entry e;
  e.name = const_cast<char*>("bin/tool");
  EXPECT_EQ(empty.contains(&e), 0);
  e.name = nullptr;
}

}  // namespace
