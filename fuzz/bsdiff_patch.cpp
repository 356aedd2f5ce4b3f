// fuzz-deps: update http net os client core
// The difference patch decoder (every form; the seed corpus has one of
// each) over arbitrary input against a fixed base,
// fed in one block and again in pieces whose sizes byte 0 seeds: verdicts
// and the bytes emitted must agree, and nothing beyond the target's size
// is ever emitted. Byte 1 chooses the target's size (0..255 * 64).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "fuzz/feed_in_pieces.h"
#include "update/bsdiff_patch.h"

namespace {

int decode(const uint8_t* data, size_t size, unsigned seed, const std::string& base, uint64_t target,
           std::string* out) {
  zarn_bsdiff_decoder d;
  d.begin(reinterpret_cast<const unsigned char*>(base.data()), base.size(), target,
          [out](const unsigned char* bytes, size_t length) {
            out->append(reinterpret_cast<const char*>(bytes), length);
            return 1;
          });
  auto feed = [&d](const uint8_t* bytes, size_t n) { return d.feed(bytes, n); };
  return feed_in_pieces(data, size, seed, feed) && d.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  static std::string base;
  if (base.empty())
    for (int i = 0; i < 4096; i++) base.push_back(static_cast<char>(i * 7 + (i >> 5)));
  uint64_t target = uint64_t(data[1]) * 64;
  std::string whole, pieces;
  int a = decode(data + 2, size - 2, 0, base, target, &whole);
  int b = decode(data + 2, size - 2, data[0] | 1u, base, target, &pieces);
  if (a != b || whole != pieces || whole.size() > target || (a && whole.size() != target)) abort();
  return 0;
}
