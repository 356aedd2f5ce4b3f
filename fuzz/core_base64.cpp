// fuzz-deps: core client os
// Both Base64 decoders over arbitrary text, at a capacity taken from the
// first input byte, and the encoder's round trip: decoding what was encoded
// gives the bytes back, and the two decoder forms agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int capacity = data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));

  std::vector<unsigned char> dest(capacity > 0 ? capacity : 1);
  int n = base64_decode(dest.data(), capacity, text.c_str());
  check(n >= 0 && n <= capacity);
  Buffer decoded;
  base64_decode(decoded, text.c_str());
  check(decoded.length() <= 5999);
  if (n > 0) check(std::memcmp(dest.data(), decoded.text(), n) == 0);

  // Round trip of the raw input bytes (when the encoding fits a Buffer).
  const unsigned char* raw = data + 1;
  int length = static_cast<int>(size - 1);
  Buffer encoded;
  int complete = base64_encode(encoded, raw, length);
  if (complete) {
    check(encoded.length() == (length + 2) / 3 * 4);
    std::vector<unsigned char> back(length + 1);
    check(base64_decode(back.data(), length + 1, encoded.text()) == length);
    check(std::memcmp(back.data(), raw, length) == 0);
  }
  return 0;
}
