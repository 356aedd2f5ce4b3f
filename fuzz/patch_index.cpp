// fuzz-deps: update http net os client core
// The index of objects and patches over arbitrary input, fed in one block
// and again in chunks whose sizes byte 0 seeds: verdicts and records must
// agree, and every record (and "#via" line) accepted must hold
// well-formed fields.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>

#include "fuzz/feed_in_pieces.h"
#include "update/patch_index.h"

namespace {

int parse(const uint8_t* data, size_t size, unsigned seed, zarn_patch_index_parser& p) {
  auto feed = [&p](const uint8_t* bytes, size_t n) { return p.feed(bytes, n); };
  return feed_in_pieces(data, size, seed, feed) && p.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  zarn_patch_index_parser whole, chunked;
  int a = parse(data + 1, size - 1, 0, whole);
  int b = parse(data + 1, size - 1, data[0] | 1u, chunked);
  if (a != b || whole.records().size() != chunked.records().size()) abort();
  for (size_t i = 0; i < whole.records().size(); i++) {
    const zarn_patch_index_record& r = whole.records()[i];
    const zarn_patch_index_record& s = chunked.records()[i];
    if (r.from != s.from || r.to != s.to || r.size != s.size || r.hash != s.hash || r.name != s.name)
      abort();
    if (!zarn_patch_index_parser::is_sha256(r.to) || !zarn_patch_index_parser::is_sha256(r.hash) ||
        !zarn_patch_index_parser::is_object_name(r.name) || r.size < 0 || r.from == r.to)
      abort();
  }
  if (whole.vias().size() != chunked.vias().size()) abort();
  for (size_t i = 0; i < whole.vias().size(); i++) {
    const zarn_patch_index_via& v = whole.vias()[i];
    if (v.hash != chunked.vias()[i].hash || v.size != chunked.vias()[i].size ||
        !zarn_patch_index_parser::is_sha256(v.hash) || v.size < 0)
      abort();
  }
  return 0;
}
