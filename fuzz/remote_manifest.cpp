// fuzz-deps: update http net os client core
// The remote list's inflate and line splitter over arbitrary input. Byte 0
// picks the body: the rest of the input as it is (raw bytes into inflate),
// or the rest compressed with gzip or zlib (arbitrary text into the line
// splitter). Byte 1 seeds the chunk sizes. The body is fed in one block and
// again in chunks: the results and the entry lists must agree.
#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "update/remote_manifest.h"

namespace {

std::string deflate_text(const uint8_t* data, size_t size, int bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = (uInt)size;
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = (uInt)out.size();
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds body in chunks (sizes from seed; 0 means one block) as a fetch
// does; returns the count or -1, and the entries as text.
int feed(const std::string& body, unsigned seed, std::string* entries) {
  http_fetch_remote_manifest_data f;
  f.max_inflated_bytes = 1 << 20;
  if (!f.reset()) abort();
  size_t pos = 0;
  int ok = 1;
  while (ok && pos < body.size()) {
    size_t n = body.size() - pos;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      n = std::min(n, (size_t)(1 + (seed >> 16) % 37));
    }
    ok = http_fetch_remote_manifest_data::download_data_callback(
        &f, reinterpret_cast<const unsigned char*>(body.data()) + pos, (int)n);
    pos += n;
  }
  f.zlib_decompress_finish();
  if (ok && !body.empty() && !f.stream_complete()) ok = 0;
  if (ok && !f.finish_last_line()) ok = 0;
  entries->clear();
  if (!ok) return -1;
  int count = 0;
  for (const quv_file_manifest_entry* e = f.entries(); e; e = e->next, count++) {
    std::string line = std::string(e->hash) + ' ' + std::to_string(e->size) + ' ' + e->name;
    // Written back in the line format, the entry reads the same, whatever
    // its size (any 64-bit value the reader took).
    quv_file_manifest_entry* again = nullptr;
    if (parse_manifest_entry("fuzz", line.c_str(), &again) != 1 || !again || again->size != e->size)
      abort();
    delete again;
    *entries += line;
    *entries += '\n';
  }
  if (count != f.entry_count()) abort();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (disable_library_code_notify(), true);
  (void)quiet;
  if (size < 2 || size > 65536) return 0;
  std::string body;
  switch (data[0] % 3) {
    case 0: body.assign(reinterpret_cast<const char*>(data + 2), size - 2); break;
    case 1: body = deflate_text(data + 2, size - 2, 31); break;
    default: body = deflate_text(data + 2, size - 2, 15); break;
  }
  std::string whole, chunked;
  int a = feed(body, 0, &whole);
  int b = feed(body, data[1] | 1u, &chunked);
  if (a != b || whole != chunked) abort();
  return 0;
}
