// Buffer at its capacity edges.
#include "core/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace {

TEST(Buffer, StartsEmpty) {
  Buffer b;
  EXPECT_EQ(0, b.length());
  EXPECT_STREQ("", b.text());
}

TEST(Buffer, StringAppendsAtTheCapacityEdges) {
  struct Row {
    int before;         // characters already held (appended as 'x')
    int appended;       // characters of the string appended ('y')
    int length;         // resulting length
    int kept;           // resulting text length
  } rows[] = {
      {0, 5999, 5999, 5999},    // fits exactly
      {0, 6000, 6000, 5999},    // fills: the last byte is lost, length 6000
      {0, 7000, 6000, 5999},    // longer strings the same
      {5990, 9, 5999, 5999},
      {5990, 10, 6000, 5999},
      {5990, 100, 6000, 5999},
      {5999, 1, 6000, 5999},    // one more byte at 5999 fills the buffer
      {5999, 0, 5999, 5999},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.before) + "+" + std::to_string(r.appended));
    Buffer b;
    b.append(std::string(r.before, 'x').c_str());
    b.append(std::string(r.appended, 'y').c_str());
    EXPECT_EQ(r.length, b.length());
    ASSERT_EQ(static_cast<size_t>(r.kept), std::strlen(b.text()));
    std::string expected = std::string(r.before, 'x') + std::string(r.appended, 'y');
    EXPECT_EQ(expected.substr(0, r.kept), b.text());
  }
}

TEST(Buffer, FullBufferTakesNoFurtherAppends) {
  Buffer b;
  b.append(std::string(6000, 'a').c_str());
  ASSERT_EQ(6000, b.length());
  b.append("more");
  b.append(nullptr);
  b.append_char('z');
  EXPECT_EQ(6000, b.length());
  EXPECT_EQ(std::string(5999, 'a'), b.text());
}

TEST(Buffer, NullAppendsTheWordNull) {
  Buffer b;
  b.append("a");
  b.append(nullptr);
  EXPECT_STREQ("a(null)", b.text());
  EXPECT_EQ(7, b.length());
}

TEST(Buffer, CharacterAppendsStopAt5999) {
  Buffer b;
  b.append(std::string(5998, 'x').c_str());
  b.append_char('y');
  EXPECT_EQ(5999, b.length());
  b.append_char('z');
  EXPECT_EQ(5999, b.length());
  EXPECT_EQ(std::string(5998, 'x') + "y", b.text());
  // A string append after that still fills the buffer the string way.
  b.append("q");
  EXPECT_EQ(6000, b.length());
  EXPECT_EQ(std::string(5998, 'x') + "y", b.text());
}

// append_chars is append_char byte by byte, in one copy: the same text,
// bytes and length around the 5999-character limit, NULs kept, and
// nothing once a string append has filled the buffer.
TEST(Buffer, ByteRunsAppendAsCharactersDo) {
  const std::string run = std::string("ab\0cd", 5) + std::string(20, 'r');
  for (int before : {0, 1, 5970, 5979, 5990, 5998, 5999, 6000}) {
    for (int n : {0, 1, 3, 25}) {
      SCOPED_TRACE(std::to_string(before) + " + " + std::to_string(n));
      Buffer by_chars, by_run;
      std::string start(before, 'x');
      by_chars.append(start.c_str());
      by_run.append(start.c_str());
      for (int i = 0; i < n; i++) by_chars.append_char(run[i]);
      by_run.append_chars(run.data(), n);
      ASSERT_EQ(by_chars.length(), by_run.length());
      int bytes = by_chars.length() < 6000 ? by_chars.length() : 5999;
      EXPECT_EQ(std::string(by_chars.text(), bytes + 1), std::string(by_run.text(), bytes + 1));
    }
  }
}

TEST(Buffer, ClearTruncateAndCopies) {
  Buffer b;
  b.append("hello world");
  b.truncate(5);
  EXPECT_STREQ("hello", b.text());
  EXPECT_EQ(5, b.length());
  b.truncate(9);  // beyond the length: nothing
  EXPECT_EQ(5, b.length());
  Buffer copy(b);
  copy.append_char('!');
  EXPECT_STREQ("hello!", copy.text());
  EXPECT_STREQ("hello", b.text());
  Buffer full;
  full.append(std::string(6001, 'f').c_str());
  copy = full;
  EXPECT_EQ(6000, copy.length());
  EXPECT_EQ(std::string(5999, 'f'), copy.text());
  b.clear();
  EXPECT_EQ(0, b.length());
  EXPECT_STREQ("", static_cast<const char*>(b));
}

TEST(Buffer, DestructionLeavesTheWordDead) {
  alignas(Buffer) unsigned char storage[sizeof(Buffer)];
  Buffer* b = new (storage) Buffer;
  b->append("some path");
  b->~Buffer();
  EXPECT_EQ(0, std::memcmp(storage, "dead", 5));
}

}  // namespace
