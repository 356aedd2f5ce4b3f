// In-process micro benchmarks of the update engine's hot paths: the HTTP
// processor's receive path (counted and chunked bodies fed in 8 KiB pieces,
// as the downloader reads them, and header parsing), the local manifest's
// load and save at 200 000 entries, the parse of a 200 000-entry remote list
// held in memory, the string hash and table lookups.
//
// Run through bench/run (which prints and records the figures), or alone:
//   build-bench/vandrel-bench-micro [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash_table.h"
#include "http/http_processor.h"
#include "update/manifest.h"
#include "update/remote_manifest.h"

namespace {

const int kPiece = 8192;  // the downloader's receive piece

// ---------------------------------------------------------------- receive path

struct receive_counts {
  long long body_bytes = 0;
  long long messages = 0;
};

int on_message(zarn_http_data_processor_oline*, void*) { return 1; }
int on_body_done(zarn_http_data_processor_oline*, void* context) {
  static_cast<receive_counts*>(context)->messages++;
  return 1;
}
int on_data(zarn_http_data_processor_oline*, void* context, const unsigned char* data,
            int length) {
  benchmark::DoNotOptimize(data);
  static_cast<receive_counts*>(context)->body_bytes += length;
  return 1;
}
void on_close(zarn_http_data_processor_oline*, void*) {}

// A processor in the client role with a GET started and its request drained,
// so that incoming messages are parsed as responses.
struct client_processor {
  zarn_http_data_processor_oline p;
  receive_counts counts;

  client_processor() {
    p.user_data = &counts;
    p.message_received = on_message;
    p.content_body_received = on_body_done;
    p.content_data_received = on_data;
    p.connection_close = on_close;
    restart();
  }
  void restart() {
    p.reset();
    p.start_http_GET("127.0.0.200", "/downloads/ferrow_v3/file.bin");
    unsigned char sink[kPiece];
    while (p.get_tx_data_block(sink, sizeof sink) > 0) {
    }
  }
  // Feeds the message in pieces of at most kPiece bytes; false on failure.
  bool feed(const std::string& message) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t at = 0;
    while (at < message.size()) {
      int n = static_cast<int>(std::min<size_t>(kPiece, message.size() - at));
      if (p.process_rx_data_block(data + at, n) != 1) return false;
      at += n;
    }
    return true;
  }
};

const char* const kTypicalHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx/1.22.1\r\n"
    "Date: Mon, 14 Dec 2026 06:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: %d\r\n"
    "Last-Modified: Sun, 13 Dec 2026 22:41:07 GMT\r\n"
    "Connection: close\r\n"
    "ETag: \"6579a3b3-10000\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "\r\n";

std::string counted_response(int body_length) {
  char head[512];
  std::snprintf(head, sizeof head, kTypicalHead, body_length);
  std::string message(head);
  for (int i = 0; i < body_length; i++) message.push_back(static_cast<char>(i * 131 + 7));
  return message;
}

std::string chunked_response(int body_length, int chunk_size) {
  std::string message =
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int done = 0; done < body_length;) {
    int n = std::min(chunk_size, body_length - done);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%x\r\n", n);
    message += size_line;
    for (int i = 0; i < n; i++) message.push_back(static_cast<char>((done + i) * 131 + 7));
    message += "\r\n";
    done += n;
  }
  message += "0\r\n\r\n";
  return message;
}

// Replays a whole response per iteration; bytes per second count body bytes.
void replay_response(benchmark::State& state, const std::string& message, int body_length) {
  client_processor c;
  for (auto _ : state) {
    if (!c.feed(message)) {
      state.SkipWithError("the processor refused the response");
      return;
    }
  }
  if (c.counts.body_bytes != static_cast<long long>(body_length) * state.iterations()) {
    state.SkipWithError("body bytes lost");
    return;
  }
  state.SetBytesProcessed(c.counts.body_bytes);
}

void BM_ReceiveCountedBody64K(benchmark::State& state) {
  const int length = 64 * 1024;
  replay_response(state, counted_response(length), length);
}
BENCHMARK(BM_ReceiveCountedBody64K);

// Chunk size as argument: small chunks stress the size-line state, chunks
// larger than a piece the data state.
void BM_ReceiveChunkedBody64K(benchmark::State& state) {
  const int length = 64 * 1024;
  replay_response(state, chunked_response(length, static_cast<int>(state.range(0))), length);
}
BENCHMARK(BM_ReceiveChunkedBody64K)->Arg(256)->Arg(4096)->Arg(32768);

// A typical nginx response head with an empty body: responses per second.
void BM_ParseResponseHeader(benchmark::State& state) {
  std::string message = counted_response(0);
  client_processor c;
  for (auto _ : state) {
    if (!c.feed(message)) {
      state.SkipWithError("the processor refused the response");
      return;
    }
  }
  state.counters["responses"] =
      benchmark::Counter(static_cast<double>(c.counts.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseResponseHeader);

// ---------------------------------------------------------------- manifest

const int kManifestEntries = 200000;

std::string entry_name(int i) {
  char name[96];
  std::snprintf(name, sizeof name, "data/pack%03d/asset_%06d.bin", i % 500, i);
  return name;
}

// A scratch directory holding a 200 000-entry manifest file, removed at exit.
struct manifest_fixture {
  std::string dir, path, copy;
  manifest_fixture() {
    char tmpl[] = "/tmp/vandrel-bench-micro-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/update_manifest.lst";
    copy = dir + "/saved.lst";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fputs("# generated for the benchmark\n\n", f);
    for (int i = 0; i < kManifestEntries; i++) {
      unsigned int h = static_cast<unsigned int>(i) * 2654435761u;
      std::fprintf(f, "%08x%056x %10d %s\n", h, i, 65536 + i % 1000, entry_name(i).c_str());
    }
    std::fclose(f);
  }
  ~manifest_fixture() {
    unlink(path.c_str());
    unlink(copy.c_str());
    rmdir(dir.c_str());
  }
};

manifest_fixture& fixture() {
  static manifest_fixture f;
  return f;
}

void BM_ManifestLoad200k(benchmark::State& state) {
  for (auto _ : state) {
    quv_file_manifest manifest;
    int n = manifest.load_file(fixture().path.c_str());
    if (n != kManifestEntries) {
      state.SkipWithError("wrong entry count");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kManifestEntries);
}
BENCHMARK(BM_ManifestLoad200k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ManifestSave200k(benchmark::State& state) {
  quv_file_manifest manifest;
  if (manifest.load_file(fixture().path.c_str()) != kManifestEntries) {
    state.SkipWithError("wrong entry count");
    return;
  }
  for (auto _ : state) {
    if (!manifest.save_file(fixture().copy.c_str())) {
      state.SkipWithError("save failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kManifestEntries);
}
BENCHMARK(BM_ManifestSave200k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The fixture's text as the server sends it (gzip), parsed in memory: the
// inflate, line splitting and entry parsing of the remote list, without
// the network.
void BM_RemoteListParse200k(benchmark::State& state) {
  FILE* f = std::fopen(fixture().path.c_str(), "rb");
  if (!f) {
    state.SkipWithError("no manifest file");
    return;
  }
  std::string text;
  char block[65536];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
  std::fclose(f);
  std::vector<unsigned char> packed(compressBound(static_cast<uLong>(text.size())) + 64);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(&text[0]);
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  packed.resize(z.total_out);
  deflateEnd(&z);
  for (auto _ : state) {
    http_fetch_remote_manifest_data list;
    if (list.parse_compressed(packed.data(), static_cast<int64_t>(packed.size())) !=
        kManifestEntries) {
      state.SkipWithError("wrong entry count");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kManifestEntries);
}
BENCHMARK(BM_RemoteListParse200k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---------------------------------------------------------------- hashing

void BM_StringHash(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 1024; i++) names.push_back(entry_name(i * 191));
  size_t i = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    sum += calc_string_uint32_hash(names[i++ & 1023].c_str());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringHash);

// Lookups by name in the 200 000-entry manifest's index, hits and misses.
void BM_ManifestLookup200k(benchmark::State& state) {
  const bool hits = state.range(0) != 0;
  quv_file_manifest manifest;
  if (manifest.load_file(fixture().path.c_str()) != kManifestEntries) {
    state.SkipWithError("wrong entry count");
    return;
  }
  std::vector<quv_file_manifest_entry> keys(4096);
  for (int i = 0; i < 4096; i++) {
    std::string name = entry_name(static_cast<int>((i * 48271u) % kManifestEntries));
    if (!hits) name += ".missing";
    keys[i].name = strdup(name.c_str());
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += manifest.get(&keys[i++ & 4095]) != nullptr;
  }
  if (found != (hits ? static_cast<size_t>(state.iterations()) : 0)) {
    state.SkipWithError("wrong lookup result");
  }
  for (auto& k : keys) {
    std::free(k.name);
    k.name = nullptr;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManifestLookup200k)->ArgName("hit")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
