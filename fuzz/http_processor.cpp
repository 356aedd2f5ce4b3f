// fuzz-deps: core client os net http
// Random bytes in random splits through the HTTP message processor, in the
// client role (after a GET or a HEAD) and in the server role. The same bytes
// are also fed in one block, and one message at a time
// (process_rx_message_block): callbacks, result and queued answer must agree.
// A counted body never passes on more bytes than its Content-Length (up to
// 2^63-1), nor a chunk more than its size.
// Input: byte 0 picks the role, byte 1 seeds the split sizes, the rest is
// what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/debug_log.h"
#include "http/http_processor.h"

namespace {

struct Transcript {
  std::string events;
  std::string body;
  int64_t message_body = 0;  // body bytes of the current message
  void flush() {
    if (!body.empty()) {
      events += "D" + std::to_string(body.size()) + ":" + body;
      body.clear();
    }
  }
  static int on_message(zarn_http_data_processor_oline* p, Transcript* t) {
    t->flush();
    t->message_body = 0;
    t->events += "M" + std::to_string(p->status) + "/" + std::to_string(p->content_length) + "/" + p->method +
                 "/" + p->path;
    return 1;
  }
  static int on_body(zarn_http_data_processor_oline*, Transcript* t) {
    t->flush();
    t->events += "B";
    return 1;
  }
  static int on_data(zarn_http_data_processor_oline* p, Transcript* t, const unsigned char* d, int n) {
    t->body.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    t->message_body += n;
    if (!p->rx_chunked && p->content_length >= 0 && t->message_body > p->content_length) std::abort();
    if (p->rx_chunked && p->rx_chunk_remaining < 0) std::abort();
    if (p->rx_body_received < 0) std::abort();
    return 1;
  }
  static void on_close(zarn_http_data_processor_oline*, Transcript* t) {
    t->flush();
    t->events += "C";
  }
};

std::string drain(zarn_http_data_processor_oline& p) {
  std::string out;
  unsigned char buf[512];
  for (int i = 0; i < 4096; i++) {
    int n = p.get_tx_data_block(buf, sizeof buf);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Feeds input in pieces (whole when seed is negative), each piece one
// message at a time with by_message; returns the transcript, the first
// result other than 1, and everything queued.
std::string run(int role, int seed, const uint8_t* input, size_t size, bool by_message = false) {
  zarn_http_data_processor<Transcript> p;
  Transcript t;
  p.set_context(&t);
  p.set_message_received<&Transcript::on_message>();
  p.set_content_body_received<&Transcript::on_body>();
  p.set_content_data_received<&Transcript::on_data>();
  p.set_connection_close<&Transcript::on_close>();
  if (role == 0) p.start_http_GET("fuzz.test", "/f");
  if (role == 1) p.start_http_HEAD("fuzz.test", "/f");
  std::string answer = drain(p);

  int result = 1;
  unsigned state = static_cast<unsigned>(seed);
  size_t at = 0;
  while (at < size && result == 1) {
    size_t piece = size - at;
    if (seed >= 0) {
      state = state * 1103515245u + 12345u;
      size_t want = 1 + ((state >> 16) % 97);
      if (want < piece) piece = want;
    }
    if (!by_message) {
      result = p.process_rx_data_block(input + at, static_cast<int>(piece));
      at += piece;
      continue;
    }
    size_t end = at + piece;
    while (at < end && result == 1) {
      int consumed = 0;
      result = p.process_rx_message_block(input + at, static_cast<int>(end - at), &consumed);
      if (consumed <= 0 && result == 1) std::abort();  // no progress
      at += static_cast<size_t>(consumed);
    }
    at = end;
  }
  if (result == 1 && (role & 1)) p.indicate_connection_closed();
  answer += drain(p);
  t.flush();
  return t.events + "|" + std::to_string(result) + "|" + answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (disable_library_code_notify(), true);
  (void)quiet;
  if (size < 2) return 0;
  int role = data[0] % 3;  // 0 client after GET, 1 client after HEAD, 2 server
  int seed = data[1];
  std::string split = run(role, seed, data + 2, size - 2);
  std::string whole = run(role, -1, data + 2, size - 2);
  if (split != whole) std::abort();
  if (run(role, seed, data + 2, size - 2, true) != whole) std::abort();
  return 0;
}
