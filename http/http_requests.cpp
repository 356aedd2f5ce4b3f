// The HTTP message processor's send path: request and response heads, the
// shared header fields, outgoing bodies (counted or chunked) and draining of
// the send queue.
//
// A head is composed in one Buffer and queued in one piece; a head longer
// than a Buffer is cut. Body bytes are pulled from the owner in pieces of at
// most 8192 bytes. With chunked framing the body 'hello' goes out as
// "5\r\nhello\r\n" and the end as "0\r\n\r\n".
#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/words.h"
#include "http/http_processor.h"
#include "http/http_text.h"

using namespace zarn_http_text;

namespace {

// Each start or send call first refuses when a message is unfinished, then composes the head, lets
// print_global_header_fields() settle framing and closing, and hands it to queue_head(). Only a
// queued head may be followed by a body: tx_body_remaining then records what is owed, and
// fill_content_body() pulls it from the owner into tx_queue. get_tx_data_block() tops up the
// queue, drains it and acts on a pending close once it is empty. The calls share tx_chunked,
// chosen with the head and obeyed by the body, and the close flags, which are put back when a head
// is refused.
const int kBodyPiece = 8192;

// Refuses (with a report) a text that would end a header line early and so
// let it forge further header lines or a second message.
int refuse_line_break(const char* operation, const char* what, const char* text) {
  // The result is inverted compared with the send methods: 1 means refused, so callers return 0 on
  // it.
  if (!has_line_break(text)) return 0;
  Buffer message;
  message.append("Error in zarn_http_data_processor_oline::");
  message.append(operation);
  message.append("(), ");
  message.append(what);
  message.append(" holds a line break; message refused.");
  notify(kMisuse, kHttpModule, message.text());
  return 1;
}

// The format must take one long long. The longest use, a Content-Length line with 19 digits, needs
// 37 characters and a terminator, so 48 bytes hold it.
void append_number(Buffer& head, const char* format, long long value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  head.append(text);
}

}  // namespace

const char* zarn_http_data_processor_oline::get_http_version_string() const {
  return http_1_0_mode ? "HTTP/1.0" : "HTTP/1.1";
}

int zarn_http_data_processor_oline::previous_message_incomplete_fail_check(const char* operation) {
  // This refusal gives no report; only the body still owed below is reported. After a request with
  // "Connection: close" it holds until close_after_receive is cleared, so no second request can
  // follow on that connection.
  if (close_after_receive || failed) return 1;
  if (tx_body_remaining > 0) {
    notify(kFailed, kHttpModule, "Error in zarn_http_data_processor_oline, attempt to '", operation,
           "' without completing previous message.");
    return 1;
  }
  return 0;
}

// This is the last step of composing a head, and nothing has entered the queue before it. On 0 the
// callers restore the close flag that print_global_header_fields() may have set, since the
// "Connection: close" line was not sent either.
int zarn_http_data_processor_oline::queue_head(const Buffer& head, const char* operation) {
  // A head cut short would let what follows it (a body) be read as fields.
  if (head.length() >= Buffer::capacity - 1) {
    notify(kMisuse, kHttpModule, "Error in zarn_http_data_processor_oline::", operation,
           "(), message head longer than 5998 characters; message refused.");
    return 0;
  }
  tx_queue.store(head.text(), head.length());
  return 1;
}

// The five bytes are the zero-size chunk line and the empty line that ends a trailer without
// fields. The data of the chunk before must already have its own CRLF.
void zarn_http_data_processor_oline::queue_last_chunk() { tx_queue.store("0\r\n\r\n", 5); }

// ---------------------------------------------------------------------------
// Requests

int zarn_http_data_processor_oline::compose_request_start(Buffer& head, const char* operation,
                                                          const char* verb, const char* host_name,
                                                          const char* url_path, int escape_path) {
  if (previous_message_incomplete_fail_check(operation)) return 0;
  if (!url_path || !*url_path) url_path = "/";
  if (refuse_line_break(operation, "host", host_name)) return 0;
  // Only an unescaped path needs this check, because the escaping below turns CR and LF into %0d
  // and %0a.
  if (!escape_path && refuse_line_break(operation, "path", url_path)) return 0;

  // The method is kept because the answer to a HEAD request carries no body whatever its length
  // field says.
  copy_field(sent_method, sizeof sent_method, verb);
  head.append(verb);
  head.append(" ");
  if (escape_path) {
    // Control bytes, blanks, DEL and every byte above 127 as "%xx".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url_path); *p; p++) {
      // For example "/a b" becomes "/a%20b". A '%' passes unchanged, so a path that the caller has
      // already escaped is not escaped twice.
      if (*p < 33 || *p >= 127) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02x", *p);
        head.append(escaped);
      } else {
        head.append_char(static_cast<char>(*p));
      }
    }
  } else {
    head.append(url_path);
  }
  head.append(" ");
  head.append(get_http_version_string());
  head.append("\r\nHost: ");
  head.append(host_name);
  head.append("\r\n");
  return 1;
}

int zarn_http_data_processor_oline::queue_request_head(Buffer& head, const char* operation,
                                                       int64_t body_length) {
  // Saved because print_global_header_fields() sets close_after_receive while composing. Left set
  // after a refused head, it would block every later message although no request went out.
  int was_closing = close_after_receive;
  print_global_header_fields(head, 1, body_length);
  print_outgoing_cookies(head);
  head.append("\r\n");
  if (!queue_head(head, operation)) {
    close_after_receive = was_closing;
    return 0;
  }
  // The role changes only once the head is queued, so a refused request leaves the processor
  // reading messages as before.
  client_mode = 1;
  input_closed = 0;  // a new request: its answer is read
  return 1;
}

int zarn_http_data_processor_oline::start_http_GET(const char* host_name, const char* url_path) {
  return start_http_GET(host_name, url_path, nullptr);
}

int zarn_http_data_processor_oline::start_http_GET(const char* host_name, const char* url_path,
                                                   const char* extra_fields) {
  // Checked before compose_request_start(), so a refusal here leaves sent_method untouched.
  if (!is_field_lines(extra_fields)) {
    notify(kMisuse, kHttpModule,
           "Error in zarn_http_data_processor_oline::start_http_GET(), extra fields are not whole "
           "field lines; message refused.");
    return 0;
  }
  Buffer head;
  if (!compose_request_start(head, "start_http_GET", "GET", host_name, url_path, 1)) return 0;
  // The checked lines bring their own CRLF and land between Host and the shared fields.
  if (extra_fields) head.append(extra_fields);
  return queue_request_head(head, "start_http_GET", 0);
}

int zarn_http_data_processor_oline::start_http_HEAD(const char* host_name, const char* url_path) {
  Buffer head;
  if (!compose_request_start(head, "start_http_HEAD", "HEAD", host_name, url_path, 0)) return 0;
  return queue_request_head(head, "start_http_HEAD", 0);
}

int zarn_http_data_processor_oline::start_http_POST(const char* host_name, const char* url_path,
                                                    int type, int64_t body_length) {
  Buffer head;
  if (!compose_request_start(head, "start_http_POST", "POST", host_name, url_path, 0)) return 0;
  head.append("Content-Type: ");
  head.append(lookup_content_type_string(type));
  head.append("; charset=utf-8\r\n");
  // A 0 up to here means that nothing was queued and no body is owed. The fill below can also
  // return 0, but by then the head is already in the queue.
  if (!queue_request_head(head, "start_http_POST", body_length)) return 0;
  tx_body_remaining = body_length;
  return fill_content_body();
}

void zarn_http_data_processor_oline::print_global_header_fields(Buffer& head, int is_request,
                                                                int64_t body_length, int status) {
  // Cleared for each head, so that chunked framing from an earlier message cannot leak into a body
  // sent with Content-Length.
  tx_chunked = 0;
  int interim = status >= 100 && status <= 199;
  if (interim || status == 204) {
    // No length field in a 1xx or 204 answer (RFC 9110 section 8.6).
  } else if (body_length == 0) {
    head.append("Content-Length: 0\r\n");
  } else if (allow_chunked_output && version >= 11 && !http_1_0_mode) {
    tx_chunked = 1;
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (body_length > 0) {
    append_number(head, "Content-Length: %lld\r\n", static_cast<long long>(body_length));
  }

  int must_close = send_connection_close || version < 11 || http_1_0_mode;
  if (is_request) {
    // Either text alone is enough to send the field. User "a" with password "b" is joined to "a:b"
    // and goes out as "YTpi".
    if (auth_user[0] != '\0' || auth_password[0] != '\0') {
      Buffer credentials;
      credentials.append(auth_user);
      credentials.append(":");
      credentials.append(auth_password);
      head.append("Authorization: Basic ");
      base64_encode(head, credentials.text());
      head.append("\r\n");
    }
    head.append("Accept-Encoding: identity\r\n");
    if (send_expect_continue) head.append("Expect: 100-continue\r\n");
    if (must_close) {
      head.append("Connection: close\r\n");
      // A request must keep the connection open for its answer, so its close waits for the
      // incoming message; a response's close below waits only for the send queue.
      close_after_receive = 1;
    }
  } else if (!interim && (must_close || body_length < 0)) {
    head.append("Connection: close\r\n");
    close_after_send = 1;
  }
}

// ---------------------------------------------------------------------------
// Responses

int zarn_http_data_processor_oline::send_response(int code, int type, int64_t body_length,
                                                  const char* text) {
  if (previous_message_incomplete_fail_check("send_response")) return 0;
  if (refuse_line_break("send_response", "reason text", text)) return 0;
  int no_content = (code >= 100 && code <= 199) || code == 204 || code == 304;
  int was_closing = close_after_send;
  Buffer head;
  head.append(get_http_version_string());
  // The blank after the code stays even when the reason is empty, as the status line requires.
  append_number(head, " %lld ", code);
  head.append(text);
  head.append("\r\nContent-Type: ");
  head.append(lookup_content_type_string(type));
  head.append("; charset=utf-8\r\n");
  print_global_header_fields(head, 0, body_length, code);
  print_outgoing_cookies(head);
  head.append("\r\n");
  if (!queue_head(head, "send_response")) {
    close_after_send = was_closing;
    return 0;
  }
  // A HEAD request gets the head, Content-Length included, but no body; 1xx,
  // 204 and 304 answers never carry one.
  tx_body_remaining = (wordcmp(method, "HEAD") || no_content) ? 0 : body_length;
  return fill_content_body();
}

int zarn_http_data_processor_oline::send_fixed_response(const char* operation,
                                                        const char* status_text,
                                                        const char* extra_line, int status) {
  // status_text must begin with a blank and the code, such as " 501 Unimplemented", since it
  // directly follows the version. extra_line is one field without its CRLF.
  if (previous_message_incomplete_fail_check(operation)) return 0;
  if (refuse_line_break(operation, "text", status_text)) return 0;
  if (extra_line && refuse_line_break(operation, "field", extra_line)) return 0;
  Buffer head;
  head.append(get_http_version_string());
  head.append(status_text);
  head.append("\r\n");
  if (extra_line) {
    head.append(extra_line);
    head.append("\r\n");
  }
  int was_closing = close_after_send;
  print_global_header_fields(head, 0, 0, status);
  head.append("\r\n");
  if (!queue_head(head, operation)) {
    close_after_send = was_closing;
    return 0;
  }
  return 1;
}

int zarn_http_data_processor_oline::send_response_100_continue() {
  return send_fixed_response("send_response_100", " 100 continue", nullptr, 100);
}

int zarn_http_data_processor_oline::send_response_301_moved_permanently(const char* location) {
  Buffer field;
  field.append("Location: ");
  field.append(location);
  return send_fixed_response("send_response_301", " 301 Moved Permanently", field.text(), 301);
}

int zarn_http_data_processor_oline::send_response_400_bad_request(const char* text) {
  // Checked here as well as in send_fixed_response(), so that a refusal for an unfinished message
  // does not switch send_connection_close on.
  if (previous_message_incomplete_fail_check("send_response_400")) return 0;
  send_connection_close = 1;
  Buffer status_text;
  status_text.append(" 400 ");
  status_text.append(text && *text ? text : "Bad request");
  return send_fixed_response("send_response_400", status_text.text(), nullptr, 400);
}

int zarn_http_data_processor_oline::send_response_413_content_too_large(const char* text) {
  Buffer status_text;
  status_text.append(" 413 ");
  status_text.append(text && *text ? text : "Content Body Too Large");
  return send_fixed_response("send_response_413", status_text.text(), nullptr, 413);
}

int zarn_http_data_processor_oline::send_response_415_bad_content_type(const char* text) {
  Buffer status_text;
  status_text.append(" 415 ");
  status_text.append(text && *text ? text : "Content Body in Unsupported Format");
  return send_fixed_response("send_response_415", status_text.text(), nullptr, 415);
}

int zarn_http_data_processor_oline::send_response_501_unimplemented() {
  return send_fixed_response("send_response_501", " 501 Unimplemented", nullptr, 501);
}

// ---------------------------------------------------------------------------
// Outgoing bodies and the send queue

int zarn_http_data_processor_oline::fill_content_body() {
  if (tx_body_remaining == 0) return 1;
  if (!content_body_get_tx_data) {
    notify(kFailed, kHttpModule,
           "Error in zarn_http_data_processor_oline::fill_content_body(), tx callback function was "
           "NULL.");
    return 0;
  }
  unsigned char piece[kBodyPiece];
  for (;;) {
    // A counted body of 10000 bytes asks for 8192 and then 1808. A negative count always asks for
    // a full piece and stays negative until the owner returns -1.
    int want = (tx_body_remaining >= 1 && tx_body_remaining <= kBodyPiece)
                   ? static_cast<int>(tx_body_remaining)
                   : kBodyPiece;
    int n = content_body_get_tx_data(this, user_data, piece, want);
    if (n < -1) return 0;
    if (n == 0) return 1;  // nothing now; asked again by get_tx_data_block
    if (n == -1) {
      // The owner ended the body.
      if (tx_chunked) {
        queue_last_chunk();
        tx_body_remaining = 0;
        return 1;
      }
      if (tx_body_remaining <= 0) {
        tx_body_remaining = 0;
        return 1;
      }
      return 0;  // bytes of a counted body are still owed
    }
    // Keeps the send inside the piece buffer and within the promised length if the owner reports
    // more than it was asked for.
    if (n > want) n = want;
    if (tx_chunked) {
      char size_line[16];
      // The size is in hexadecimal without leading zeros; a full piece of 8192 bytes gives "2000".
      std::snprintf(size_line, sizeof size_line, "%x%s", static_cast<unsigned>(n), "\r\n");
      tx_queue.store(size_line, static_cast<int>(std::strlen(size_line)));
    }
    tx_queue.store(reinterpret_cast<const char*>(piece), n);
    if (tx_body_remaining > 0) tx_body_remaining -= n;
    if (tx_chunked) {
      tx_queue.store("\r\n", 2);
      if (tx_body_remaining == 0) {
        queue_last_chunk();
        return 1;
      }
    } else if (tx_body_remaining == 0) {
      return 1;
    }
  }
}

int zarn_http_data_processor_oline::get_tx_data_block(unsigned char* destination, int size) {
  if (!destination || size < 1 || failed) return -1;
  // The queue is topped up before each read, which is how a body resumes after the owner had
  // nothing to give.
  if (tx_body_remaining != 0 && !fill_content_body()) return -1;
  // While an incoming body is being received the call ends here even with an empty queue, so the
  // steps below cannot cut that body off.
  if (rx_in_body || !tx_queue.is_empty())
    return tx_queue.read_block(reinterpret_cast<char*>(destination), size);
  // Everything queued is out. The close waits for a body still being pulled.
  if (close_after_send && tx_body_remaining == 0) {
    run_connection_close_callback();
    // Cleared after the callback, so whatever the callback assigns to these four fields is
    // overwritten.
    close_after_send = 0;
    close_after_receive = 0;
    send_connection_close = 0;
    in_header = 0;
  }
  // The own 400 answer has now left the queue. This call still returns 0; the next one returns -1.
  if (discard_input) failed = 1;
  return 0;
}
