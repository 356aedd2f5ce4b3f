// A recorder for the HTTP message processor's callbacks, for the receive and
// send tests: every callback appends an event to a transcript, with body
// pieces joined so that the transcript does not depend on how the input was
// split.
#pragma once

#include <string>

#include "http/http_processor.h"

namespace vtest {

struct Recorder {
  std::string events;        // transcript, see below
  std::string pending_body;  // body bytes not yet written to the transcript
  int abort_message = 0;     // message_received returns 0
  int abort_data = 0;        // content_data_received returns 0
  int fail_in_data = 0;      // content_data_received sets `failed` and returns 1

  void flush() {
    if (!pending_body.empty()) {
      events += "D(" + pending_body + ")";
      pending_body.clear();
    }
  }
  // The transcript with pending body bytes written out.
  std::string transcript() {
    flush();
    return events;
  }

  // Transcript events:
  //   M<status cl=N>                      a response header (status above 0)
  //   M<METHOD host=H path=P query=Q cl=N v=V>  a request header
  //   D(bytes)                            body bytes (joined)
  //   B                                   body complete
  //   C                                   connection close
  static int on_message(zarn_http_data_processor_oline* p, Recorder* r) {
    r->flush();
    if (p->status > 0) {
      r->events += "M<" + std::to_string(p->status) + " cl=" + std::to_string(p->content_length) + ">";
    } else {
      r->events += std::string("M<") + p->method + " host=" + p->host + " path=" + p->path +
                   " query=" + p->query + " cl=" + std::to_string(p->content_length) +
                   " v=" + std::to_string(p->version) + ">";
    }
    return r->abort_message ? 0 : 1;
  }
  static int on_body(zarn_http_data_processor_oline*, Recorder* r) {
    r->flush();
    r->events += "B";
    return 1;
  }
  static int on_data(zarn_http_data_processor_oline* p, Recorder* r, const unsigned char* d, int n) {
    r->pending_body.append(reinterpret_cast<const char*>(d), n);
    if (r->fail_in_data) p->failed = 1;
    return r->abort_data ? 0 : 1;
  }
  static void on_close(zarn_http_data_processor_oline*, Recorder* r) {
    r->flush();
    r->events += "C";
  }

  void install(zarn_http_data_processor<Recorder>& p) {
    p.set_context(this);
    p.set_message_received<&Recorder::on_message>();
    p.set_content_body_received<&Recorder::on_body>();
    p.set_content_data_received<&Recorder::on_data>();
    p.set_connection_close<&Recorder::on_close>();
  }
};

// Everything queued for sending, drained in blocks of `block` bytes.
inline std::string drain(zarn_http_data_processor_oline& p, int block = 4096) {
  std::string out;
  unsigned char buf[8192];
  for (int i = 0; i < 100000; i++) {
    int n = p.get_tx_data_block(buf, block);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

}  // namespace vtest
