// Base64: the RFC 4648 test vectors, both decoder forms, capacity limits.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the base64 encoder and decoder against one table of known pairs, read one way by the
// encoding test and the other way by the decoding test. The array decoder returns a byte count,
// with 0 also standing for failure, while the Buffer forms append and return 1 or 0. The other
// tests cover null arguments, tight capacities, odd input and binary round trips. The last one
// relies on Buffer's limit of 5999 characters.
const struct {
  const char* plain;
  const char* encoded;
} rfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    {"a", "YQ=="},    {"ab", "YWI="},
};

TEST(Base64, EncodesTheStandardVectors) {
  for (const auto& v : rfc4648) {
    SCOPED_TRACE(v.plain);
    Buffer out;
    EXPECT_EQ(1, base64_encode(out, v.plain));
    EXPECT_STREQ(v.encoded, out.text());
    Buffer again;
    again.append("x");  // appends after what the buffer holds
    EXPECT_EQ(1, base64_encode(again, reinterpret_cast<const unsigned char*>(v.plain),
                               static_cast<int>(std::string(v.plain).size())));
    EXPECT_EQ(std::string("x") + v.encoded, again.text());
  }
}

TEST(Base64, DecodesTheStandardVectorsInBothForms) {
  for (const auto& v : rfc4648) {
    SCOPED_TRACE(v.encoded);
    std::string plain = v.plain;
    unsigned char dest[16] = {};
    EXPECT_EQ(static_cast<int>(plain.size()), base64_decode(dest, sizeof dest, v.encoded));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dest), plain.size()));
    // Exactly the needed capacity is enough.
    if (!plain.empty()) {
      EXPECT_EQ(static_cast<int>(plain.size()),
                base64_decode(dest, static_cast<int>(plain.size()), v.encoded));
    }
    Buffer out;
    out.append(">");
    EXPECT_EQ(1, base64_decode(out, v.encoded));
    EXPECT_EQ(">" + plain, out.text());
  }
}

TEST(Base64, EncodeByteAndNullInputs) {
  EXPECT_EQ('A', base64_encode_byte(0));
  EXPECT_EQ('a', base64_encode_byte(26));
  EXPECT_EQ('0', base64_encode_byte(52));
  EXPECT_EQ('+', base64_encode_byte(62));
  EXPECT_EQ('/', base64_encode_byte(63));
  EXPECT_EQ('=', base64_encode_byte(64));
  EXPECT_EQ('=', base64_encode_byte(-1));
  // A null source fails, while a length of zero or less counts as empty input and succeeds. The
  // encode calls share this buffer, so its final length of 0 shows that neither outcome appended
  // anything.
  Buffer out;
  EXPECT_EQ(0, base64_encode(out, static_cast<const unsigned char*>(nullptr), 3));
  EXPECT_EQ(0, base64_encode(out, static_cast<const char*>(nullptr)));
  EXPECT_EQ(1, base64_encode(out, reinterpret_cast<const unsigned char*>("abc"), 0));
  EXPECT_EQ(1, base64_encode(out, reinterpret_cast<const unsigned char*>("abc"), -4));
  EXPECT_EQ(0, out.length());
  unsigned char dest[4];
  EXPECT_EQ(0, base64_decode(dest, 4, nullptr));
  EXPECT_EQ(0, base64_decode(out, nullptr));
}

TEST(Base64, ArrayDecoderCapacity) {
  unsigned char dest[8];
  // "YWJjZA" carries 36 bits, so a fourth byte is due and capacity 3 fails. "YWJjZ" fails at
  // capacity 3 too, although its last six bits make no byte: once the array is full, one more
  // character before any '=' is enough. With 16 bytes of room the same text returns 3.
  const struct {
    const char* text;
    int capacity;
    int result;
  } rows[] = {
      {"YWJj", 3, 3}, {"YWJj", 2, 0}, {"YWJj", 0, 0}, {"YWJj", -1, 0}, {"YQ==", 1, 1},
      {"YWI=", 2, 2}, {"YWJjZA", 3, 0}, {"YWJjZ", 3, 0}, {"YWJj=YWJj", 3, 3}, {"", 0, 0},
      {"Y", 1, 0},    // six bits: no byte, nothing left over to write
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " into " + std::to_string(r.capacity));
    EXPECT_EQ(r.result, base64_decode(dest, r.capacity, r.text));
  }
}

TEST(Base64, DecodingQuirks) {
  unsigned char dest[16];
  // Decoding stops at the first '=', even in the middle.
  EXPECT_EQ(1, base64_decode(dest, sizeof dest, "YQ==YWJj"));
  EXPECT_EQ('a', dest[0]);
  // Characters outside the alphabet count as value 0 and shift what follows.
  Buffer out;
  // The space decodes like 'A'. The values 24, 22, 0 and 9 give the bytes 97, 96 and 9 instead of
  // "abc", and the six bits of the last character are left over.
  base64_decode(out, "YW Jj");
  Buffer expected;
  base64_decode(expected, "YWAJj");
  EXPECT_EQ(std::string(expected.text(), expected.length()), std::string(out.text(), out.length()));
  unsigned char with_break[8], zeros[8];
  int n = base64_decode(with_break, 8, "YW\nJj");
  ASSERT_EQ(n, base64_decode(zeros, 8, "YWAJj"));
  EXPECT_EQ(0, memcmp(with_break, zeros, n));
  // Leftover bits are dropped: 'YWJjZ' gives three bytes.
  EXPECT_EQ(3, base64_decode(dest, sizeof dest, "YWJjZ"));
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<unsigned char> data(256 * 3);
  // 7 is odd, so i * 7 runs through all 256 byte values in each block of 256, and i / 256 shifts
  // the pattern between blocks. Lengths from 256 up therefore contain every byte value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 256);
  for (size_t length = 0; length <= 300; length += 1) {
    Buffer encoded;
    ASSERT_EQ(1, base64_encode(encoded, data.data(), static_cast<int>(length)));
    // Each started group of three bytes costs four characters: length 4 gives (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(static_cast<int>((length + 2) / 3 * 4), encoded.length());
    std::vector<unsigned char> back(length + 1);
    ASSERT_EQ(static_cast<int>(length), base64_decode(back.data(), static_cast<int>(length + 1), encoded.text()));
    ASSERT_TRUE(std::equal(data.begin(), data.begin() + length, back.begin())) << length;
    Buffer decoded;
    ASSERT_EQ(1, base64_decode(decoded, encoded.text()));
    // data[0] is 0, so strlen would stop at once; length() counts NUL bytes too.
    ASSERT_EQ(static_cast<int>(length), decoded.length());
    ASSERT_TRUE(std::equal(data.begin(), data.begin() + length,
                           reinterpret_cast<const unsigned char*>(decoded.text())));
  }
}

TEST(Base64, BufferCapacityExhaustion) {
  std::vector<unsigned char> data(4500, 'z');
  // 4497 bytes give 5996 characters: room left.
  Buffer fits;
  EXPECT_EQ(1, base64_encode(fits, data.data(), 4497));
  EXPECT_EQ(5996, fits.length());
  // 4500 bytes would give 6000 characters: cut at 5999, full.
  Buffer cut;
  EXPECT_EQ(0, base64_encode(cut, data.data(), 4500));
  EXPECT_EQ(5999, cut.length());
  Buffer reference;
  base64_encode(reference, data.data(), 3);
  EXPECT_EQ(std::string(reference.text()), std::string(cut.text()).substr(0, 4));
  // Reaching exactly 5999 characters also reports a full buffer.
  Buffer exact;
  // 5995 + 4 = 5999, so the whole group fits and the result is still 0. A 0 means that the buffer
  // is full, not that characters were lost.
  exact.append(std::string(5995, '.').c_str());
  EXPECT_EQ(0, base64_encode(exact, "abc"));
  EXPECT_EQ(5999, exact.length());
  // A buffer filled by a string append takes nothing.
  Buffer full;
  // A string append can bring the length to 6000, one past the encoder's own stopping point.
  // Neither direction may change it then.
  full.append(std::string(6000, 'f').c_str());
  EXPECT_EQ(0, base64_encode(full, "abc"));
  EXPECT_EQ(0, base64_decode(full, "YWJj"));
  EXPECT_EQ(6000, full.length());
  // Decoding into a buffer stops at 5999 bytes the same way.
  std::string text(8100, 'Q');
  // 8100 characters stand for 8100 / 4 * 3 = 6075 bytes, more than fits.
  Buffer decoded;
  EXPECT_EQ(0, base64_decode(decoded, text.c_str()));
  EXPECT_EQ(5999, decoded.length());
}

}  // namespace
