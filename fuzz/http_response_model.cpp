// fuzz-deps: core client os net http
// Differential target: mutated responses go through the message processor
// (client role after a GET, in random splits, the close reported at the end)
// and through a small whole-input model of the framing rules the
// processor's header lists. For the first final (non-1xx) response they
// must agree: a head the model calls invalid gets no message and no body
// byte from the processor; a complete message has the model's body; a body
// that turns invalid delivered only the bytes before the fault.
// Input: byte 0 seeds the split sizes, the rest is what the server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "http/http_processor.h"

namespace {

// ---- The model

enum Verdict { kSkip, kHeadInvalid, kComplete, kBodyInvalid, kIncomplete };

struct Model {
  Verdict verdict = kSkip;
  int status = 0;
  std::string body;  // body bytes up to the end, the fault or the input's end
};

bool tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
bool ows(unsigned char c) { return c == ' ' || c == '\t'; }
bool hex(unsigned char c) { return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0; }

// Reads one line from `at`: false when no LF is left; bad set for a bare CR
// or NUL. The line excludes CR LF / LF.
bool next_line(const std::string& in, size_t& at, std::string& line, bool& bad) {
  size_t lf = in.find('\n', at);
  if (lf == std::string::npos) {
    // A bare CR or NUL already seen makes the line invalid before its end.
    for (size_t i = at; i < in.size(); i++)
      if (in[i] == '\0' || (in[i] == '\r' && i + 1 < in.size())) {
        bad = true;
        return true;
      }
    return false;
  }
  line = in.substr(at, lf - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bad = line.find('\r') != std::string::npos || line.find('\0') != std::string::npos;
  at = lf + 1;
  return true;
}

// Splits "name: value"; false when the line is not a field line.
bool field(const std::string& line, std::string& name, std::string& value) {
  size_t n = 0;
  while (n < line.size() && tchar(line[n])) n++;
  if (n == 0 || n >= line.size() || line[n] != ':') return false;
  name = line.substr(0, n);
  size_t b = n + 1, e = line.size();
  while (b < e && ows(line[b])) b++;
  while (e > b && ows(line[e - 1])) e--;
  value = line.substr(b, e - b);
  return true;
}

bool iequal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A response's framing and body from `at`; returns the verdict for it.
Verdict one_message(const std::string& in, size_t& at, Model& m) {
  std::string line;
  bool bad = false;
  // Empty lines before the start line.
  for (;;) {
    if (!next_line(in, at, line, bad)) return kIncomplete;
    if (bad) return kHeadInvalid;
    if (!line.empty()) break;
  }
  if (line.size() > 5000) return kSkip;
  // Status line.
  const std::string& s = line;
  // The reason phrase and the blank before it may both be missing.
  if (s.size() < 12 || s.compare(0, 5, "HTTP/") != 0 || !isdigit((unsigned char)s[5]) || s[6] != '.' ||
      !isdigit((unsigned char)s[7]) || s[8] != ' ' || s[9] < '1' || s[9] > '9' || !isdigit((unsigned char)s[10]) ||
      !isdigit((unsigned char)s[11]) || (s.size() > 12 && s[12] != ' '))
    return kHeadInvalid;
  for (size_t i = 13; i < s.size(); i++)
    if (((unsigned char)s[i] < 0x20 && s[i] != '\t') || s[i] == 0x7f) return kHeadInvalid;
  m.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  bool http10 = (s[5] == '1' && s[7] == '0') || (s[5] == '0' && s[7] != '0');

  long long length = -1;
  int codings = 0, chunked_count = 0;
  bool last_chunked = false;
  int lines = 0;
  for (;;) {
    if (!next_line(in, at, line, bad)) return kIncomplete;
    if (bad) return kHeadInvalid;
    if (line.empty()) break;
    if (++lines > 90 || line.size() > 5000) return kSkip;
    if (ows(line[0])) return kSkip;  // folding: not modelled
    std::string name, value;
    if (!field(line, name, value)) return kHeadInvalid;
    if (iequal(name, "Content-Length")) {
      if (value.empty()) return kHeadInvalid;
      long long v = -1;
      size_t p = 0;
      bool any = false;
      while (p < value.size()) {
        while (p < value.size() && ows(value[p])) p++;
        if (p < value.size() && value[p] == ',') {
          p++;
          continue;
        }
        long long x = 0;
        size_t d = 0;
        while (p < value.size() && isdigit((unsigned char)value[p])) {
          int digit = value[p++] - '0';
          if (x > (INT64_MAX - digit) / 10) return kHeadInvalid;  // past 2^63-1
          x = x * 10 + digit;
          d++;
        }
        if (d == 0) return kHeadInvalid;
        while (p < value.size() && ows(value[p])) p++;
        if (p < value.size() && value[p] != ',') return kHeadInvalid;
        if (any && x != v) return kHeadInvalid;
        v = x;
        any = true;
      }
      if (!any || (length >= 0 && length != v)) return kHeadInvalid;
      length = v;
    } else if (iequal(name, "Transfer-Encoding")) {
      if (http10) return kHeadInvalid;
      size_t p = 0;
      while (p < value.size()) {
        while (p < value.size() && ows(value[p])) p++;
        if (p < value.size() && value[p] == ',') {
          p++;
          continue;
        }
        if (p >= value.size()) break;
        size_t b = p;
        while (p < value.size() && tchar(value[p])) p++;
        std::string coding = value.substr(b, p - b);
        while (p < value.size() && ows(value[p])) p++;
        if (coding.empty() || (p < value.size() && value[p] != ',' && value[p] != ';')) return kHeadInvalid;
        while (p < value.size() && value[p] != ',') p++;
        codings++;
        last_chunked = iequal(coding, "chunked");
        chunked_count += last_chunked;
      }
    }
  }
  if (m.status < 200 || m.status == 204 || m.status == 304) return kComplete;
  bool chunked = false;
  if (codings > 0) {
    if (chunked_count > 1) return kHeadInvalid;
    length = -1;
    chunked = last_chunked;
  }
  if (!chunked) {
    if (length < 0) {
      m.body = in.substr(at);  // until the close, reported after the input
      at = in.size();
      return kComplete;
    }
    size_t take = std::min<size_t>(static_cast<size_t>(length), in.size() - at);
    m.body = in.substr(at, take);
    at += take;
    return take == static_cast<size_t>(length) ? kComplete : kIncomplete;
  }
  // Chunked body.
  for (;;) {
    if (!next_line(in, at, line, bad)) return kIncomplete;
    if (bad || line.size() > 5000) return bad ? kBodyInvalid : kSkip;
    size_t p = 0;
    long long size = 0;
    bool too_large = false;  // past 2^63-1
    while (p < line.size() && hex(line[p])) {
      if (p >= 16) return kBodyInvalid;
      int digit = isdigit((unsigned char)line[p]) ? line[p] - '0' : (tolower((unsigned char)line[p]) - 'a' + 10);
      if (size > (INT64_MAX >> 4)) too_large = true;
      if (!too_large) size = size * 16 + digit;
      p++;
    }
    if (p == 0) return kBodyInvalid;
    while (p < line.size()) {
      size_t q = p;
      while (q < line.size() && ows(line[q])) q++;
      if (q >= line.size() || line[q] != ';') return kBodyInvalid;
      q++;
      while (q < line.size() && ows(line[q])) q++;
      size_t nb = q;
      while (q < line.size() && tchar(line[q])) q++;
      if (q == nb) return kBodyInvalid;
      size_t r = q;
      while (r < line.size() && ows(line[r])) r++;
      if (r < line.size() && line[r] == '=') {
        q = r + 1;
        while (q < line.size() && ows(line[q])) q++;
        if (q < line.size() && line[q] == '"') {
          q++;
          while (q < line.size() && line[q] != '"') q += line[q] == '\\' ? 2 : 1;
          if (q >= line.size()) return kBodyInvalid;
          q++;
        } else {
          size_t vb = q;
          while (q < line.size() && tchar(line[q])) q++;
          if (q == vb) return kBodyInvalid;
        }
      }
      p = q;
    }
    if (too_large) return kBodyInvalid;
    if (size == 0) break;
    size_t take = std::min<size_t>(static_cast<size_t>(size), in.size() - at);
    m.body += in.substr(at, take);
    at += take;
    if (take < static_cast<size_t>(size)) return kIncomplete;
    if (!next_line(in, at, line, bad)) return kIncomplete;
    if (bad || !line.empty()) return kBodyInvalid;
  }
  // Trailer section.
  int trailer_lines = 0;
  for (;;) {
    if (!next_line(in, at, line, bad)) return kIncomplete;
    if (bad) return kBodyInvalid;
    if (line.empty()) return kComplete;
    if (++trailer_lines > 90 || line.size() > 5000) return kSkip;
    std::string name, value;
    if (!field(line, name, value)) return kBodyInvalid;
  }
}

Model model(const std::string& in) {
  Model m;
  // Lines the processor cuts are not modelled.
  size_t run = 0;
  for (char c : in) {
    run = c == '\n' ? 0 : run + 1;
    if (run > 5000) return m;
  }
  size_t at = 0;
  for (;;) {
    m = Model();
    Verdict v = one_message(in, at, m);
    if (v == kComplete && m.status >= 100 && m.status <= 199) continue;  // interim
    m.verdict = v;
    return m;
  }
}

// ---- The processor

struct Seen {
  int status = 0;      // status of the first final response
  std::string body;    // its body bytes
  bool complete = false;
  bool other = false;  // a body byte or completion outside a final response
  static int on_message(zarn_http_data_processor_oline* p, Seen* s) {
    if (s->status == 0 && !(p->status >= 100 && p->status <= 199)) s->status = p->status;
    return 1;
  }
  static int on_body(zarn_http_data_processor_oline* p, Seen* s) {
    if (!(p->status >= 100 && p->status <= 199) && s->status != 0 && p->status == s->status) s->complete = true;
    return 1;
  }
  static int on_data(zarn_http_data_processor_oline*, Seen* s, const unsigned char* d, int n) {
    if (s->status == 0) s->other = true;
    if (!s->complete) s->body.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (disable_library_code_notify(), true);
  (void)quiet;
  if (size < 1 || size > 20000) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Model m = model(in);
  if (m.verdict == kSkip) return 0;

  zarn_http_data_processor<Seen> p;
  Seen seen;
  p.set_context(&seen);
  p.set_message_received<&Seen::on_message>();
  p.set_content_body_received<&Seen::on_body>();
  p.set_content_data_received<&Seen::on_data>();
  p.start_http_GET("fuzz.test", "/f");
  unsigned char sink[512];
  while (p.get_tx_data_block(sink, sizeof sink) > 0) {
  }
  unsigned state = data[0];
  size_t at = 0;
  int result = 1;
  while (at < in.size() && result == 1) {
    state = state * 1103515245u + 12345u;
    size_t piece = std::min<size_t>(in.size() - at, 1 + ((state >> 16) % 61));
    result = p.process_rx_data_block(reinterpret_cast<const unsigned char*>(in.data()) + at,
                                     static_cast<int>(piece));
    at += piece;
  }
  if (result == 1) p.indicate_connection_closed();

  if (seen.other) std::abort();  // body bytes before any final response
  switch (m.verdict) {
    case kHeadInvalid:
      if (result != -1 || seen.status != 0 || !seen.body.empty()) std::abort();
      break;
    case kComplete:
      if (seen.status != m.status || !seen.complete || seen.body != m.body) std::abort();
      break;
    case kBodyInvalid:
      if (result != -1 || seen.complete || seen.status != m.status || seen.body != m.body) std::abort();
      break;
    case kIncomplete:
      if (result != 1 || seen.complete || m.body.compare(0, seen.body.size(), seen.body) != 0) std::abort();
      break;
    case kSkip:
      break;
  }
  return 0;
}
