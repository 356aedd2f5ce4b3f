// Base64 encoding and decoding.
#include "core/base64.h"

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte; bytes outside the alphabet count as 0.
struct decode_table {
  unsigned char value[256];
  constexpr decode_table() : value() {
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr decode_table decoding;

// The text a Buffer form may still grow to.
const int buffer_limit = Buffer::capacity - 1;

int buffer_result(const Buffer& out) { return out.length() < buffer_limit ? 1 : 0; }

// Feeds the characters of text (up to its end or the first '=') through the
// six-bit collector, handing each completed byte to emit. emit returns
// false to stop; then the result is false when a character other than '='
// remains.
template <typename Emit>
bool decode_bits(const char* text, Emit emit) {
  unsigned int bits = 0;
  int bit_count = 0;
  bool room = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && *p != '='; ++p) {
    if (!room) return false;
    bits = ((bits << 6) | decoding.value[*p]) & 0xfffu;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      room = emit(static_cast<unsigned char>(bits >> bit_count));
    }
  }
  return true;
}
}  // namespace

int base64_encode_byte(int value) {
  if (value < 0 || value > 63) return '=';
  return alphabet[value];
}

int base64_encode(Buffer& out, const unsigned char* data, int length) {
  if (!data) return 0;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned int group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.append_char(alphabet[group >> 18]);
    out.append_char(alphabet[(group >> 12) & 63]);
    out.append_char(alphabet[(group >> 6) & 63]);
    out.append_char(alphabet[group & 63]);
  }
  int left = length - i;
  if (left == 1) {
    unsigned int group = data[i] << 16;
    out.append_char(alphabet[group >> 18]);
    out.append_char(alphabet[(group >> 12) & 63]);
    out.append_char('=');
    out.append_char('=');
  } else if (left == 2) {
    unsigned int group = (data[i] << 16) | (data[i + 1] << 8);
    out.append_char(alphabet[group >> 18]);
    out.append_char(alphabet[(group >> 12) & 63]);
    out.append_char(alphabet[(group >> 6) & 63]);
    out.append_char('=');
  }
  return buffer_result(out);
}

int base64_encode(Buffer& out, const char* text) {
  if (!text) return 0;
  const char* end = text;
  while (*end) ++end;
  return base64_encode(out, reinterpret_cast<const unsigned char*>(text), static_cast<int>(end - text));
}

int base64_decode(unsigned char* dest, int capacity, const char* text) {
  if (!text) return 0;
  int written = 0;
  if (!dest) capacity = 0;
  if (capacity <= 0) {
    // Nothing fits: any character before the end or the first '=' remains.
    return 0;
  }
  bool complete = decode_bits(text, [&](unsigned char byte) {
    dest[written++] = byte;
    return written < capacity;
  });
  return complete ? written : 0;
}

int base64_decode(Buffer& out, const char* text) {
  if (!text) return 0;
  decode_bits(text, [&](unsigned char byte) {
    out.append_char(static_cast<char>(byte));
    return true;
  });
  return buffer_result(out);
}
