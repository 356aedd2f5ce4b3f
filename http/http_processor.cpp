// The HTTP message processor: construction, reset and the receive path
// (line assembly, start lines, header fields, counted, close-delimited and
// chunked bodies). The send path is in http_requests.cpp, cookies and
// credentials in http_cookies.cpp.
//
// Line ends: CRLF, or a bare LF (RFC 9112 section 2.2), so a line is
// complete as soon as its LF arrives. A CR that is not followed by LF, and a
// NUL, make the line invalid.
#include "http/http_processor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/words.h"
#include "http/http_text.h"

using namespace zarn_http_text;

namespace {

const int kLineLimit = 5999;  // characters a Buffer holds

const char kParseWarning[] = "Warning in zarn_http_data_processor_oline::header_line_parse(), ";

// The first word of text: the bytes before a NUL, tab, line feed or blank.
int first_word_length(const char* text) {
  int n = 0;
  while (text[n] != '\0' && !is_separator(static_cast<unsigned char>(text[n]))) n++;
  return n;
}

// The first word of text, or null when text holds only separators.
const char* first_word(const char* text) {
  while (*text != '\0' && is_separator(static_cast<unsigned char>(*text))) text++;
  return *text ? text : nullptr;
}

// The word after the current one, skipping leading separators first.
const char* following_word(const char* word) { return next_arg(word); }

// Copies text into scratch with commas and semicolons turned into blanks.
void blank_list_punctuation(Buffer& scratch, const char* text) {
  scratch.clear();
  for (const char* p = text; *p; p++) scratch.append_char((*p == ',' || *p == ';') ? ' ' : *p);
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int is_digit(int c) { return c >= '0' && c <= '9'; }

// Optional white space of the field grammar (RFC 9110 section 5.6.3).
int is_ows(int c) { return c == ' ' || c == '\t'; }

// A token character (RFC 9110 section 5.6.2).
int is_tchar(int c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

const char* skip_ows(const char* p) {
  while (is_ows(static_cast<unsigned char>(*p))) p++;
  return p;
}

// 1 when the field line's name (the first name_length bytes) is `name`,
// compared case-insensitively.
int field_is(const char* text, int name_length, const char* name) {
  return static_cast<int>(std::strlen(name)) == name_length && strncasecmp(text, name, name_length) == 0;
}

// A Content-Length value: one length, or a list of lengths that all agree
// (RFC 9110 section 8.6), each only digits and at most 2^63-1. 1 with
// *length set, else 0.
int read_length_list(const char* value, int64_t* length) {
  int found = 0;
  const char* p = value;
  while (*p) {
    p = skip_ows(p);
    if (*p == ',') {
      p++;
      continue;  // an empty list element
    }
    int64_t v = 0;
    int digits = 0;
    while (is_digit(static_cast<unsigned char>(*p))) {
      const int d = *p - '0';
      if (v > (INT64_MAX - d) / 10) return 0;  // past 2^63-1
      v = v * 10 + d;
      digits++;
      p++;
    }
    if (digits == 0) return 0;
    p = skip_ows(p);
    if (*p != ',' && *p != '\0') return 0;
    if (found && v != *length) return 0;
    *length = v;
    found = 1;
  }
  return found;
}

// A Host value: reg-name, IPv4 or IP-literal characters and an optional
// port (RFC 3986 section 3.2.2); no blanks, '/', '?', '#' or '@'.
int is_host_value(const char* value) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++) {
    if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) continue;
    if (!std::strchr("-._~%!$&'()*+,;=:[]", *p)) return 0;
  }
  return 1;
}

// "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3), case-sensitive.
int is_version_word(const char* text, int length) {
  return length == 8 && std::strncmp(text, "HTTP/", 5) == 0 && is_digit(text[5]) && text[6] == '.' &&
         is_digit(text[7]);
}

// Results of read_chunk_size.
enum { chunk_size_ok = 1, chunk_size_missing = 0, chunk_size_too_large = -1 };

// A chunk line (RFC 9112 section 7.1): 1 to 16 hexadecimal digits, then
// extensions ';' name ['=' value] with white space only around ';' and '='
// (a value is a token or a quoted string), then the line end. A size above
// 2^63-1 is refused as too large.
int read_chunk_size(const char* text, int64_t* size) {
  const char* p = text;
  int64_t value = 0;
  int too_large = 0;
  int digits = 0;
  while (hex_digit_value(static_cast<unsigned char>(*p)) >= 0) {
    if (++digits > 16) return chunk_size_missing;
    if (value > (INT64_MAX >> 4)) too_large = 1;
    if (!too_large) value = value * 16 + hex_digit_value(static_cast<unsigned char>(*p));
    p++;
  }
  if (digits == 0) return chunk_size_missing;
  for (;;) {
    const char* q = skip_ows(p);
    if (*q == '\0') {
      if (q != p) return chunk_size_missing;  // blanks before the line end
      break;
    }
    if (*q != ';') return chunk_size_missing;
    q = skip_ows(q + 1);
    if (!is_tchar(static_cast<unsigned char>(*q))) return chunk_size_missing;
    while (is_tchar(static_cast<unsigned char>(*q))) q++;
    const char* r = skip_ows(q);
    if (*r == '=') {
      q = skip_ows(r + 1);
      if (*q == '"') {
        for (q++; *q != '"'; q++) {
          if (*q == '\\') q++;
          if (*q == '\0') return chunk_size_missing;
        }
        q++;
      } else {
        if (!is_tchar(static_cast<unsigned char>(*q))) return chunk_size_missing;
        while (is_tchar(static_cast<unsigned char>(*q))) q++;
      }
    }
    p = q;
  }
  if (too_large) return chunk_size_too_large;
  *size = value;
  return chunk_size_ok;
}

// A trailer or header field line: a token name directly followed by ':'.
int is_field_line(const char* text) {
  int n = 0;
  while (is_tchar(static_cast<unsigned char>(text[n]))) n++;
  return n > 0 && text[n] == ':';
}

struct content_type_entry {
  int index;
  const char* text;
};

const content_type_entry kContentTypes[] = {
    {1, "text/plain"},
    {2, "text/html"},
    {10, "application/x-www-form-urlencoded"},
    {11, "application/xml"},
    {12, "application/rss+xml"},
    {13, "application/json"},
    {14, "application/octet-stream"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset

zarn_http_data_processor_oline::zarn_http_data_processor_oline()
    : user_data(nullptr),
      connection_close(nullptr),
      message_received(nullptr),
      content_body_received(nullptr),
      content_data_received(nullptr),
      content_body_get_tx_data(nullptr),
      field_received(nullptr),
      received_cookies(nullptr),
      outgoing_cookies(nullptr),
      tx_queue(-1) {
  auth_user[0] = '\0';
  auth_password[0] = '\0';
  cookie_prefix[0] = '\0';
  reset();
}

zarn_http_data_processor_oline::~zarn_http_data_processor_oline() {
  zarn_http_cookie::free_list(received_cookies);
  zarn_http_cookie::free_list(outgoing_cookies);
  tx_queue.clear();
}

void zarn_http_data_processor_oline::reset() {
  send_expect_continue = 0;
  http_1_0_mode = 0;
  allow_chunked_output = 0;
  failed = 0;
  discard_input = 0;
  client_mode = 0;
  tx_body_remaining = 0;
  close_after_send = 0;
  close_after_receive = 0;
  send_connection_close = 0;
  tx_chunked = 0;
  rx_in_body = 0;
  rx_body_received = 0;
  sent_method[0] = '\0';
  line.clear();
  line_complete = 0;
  previous_byte = 0;
  header_line_count = 0;
  in_header = 0;
  line_fault = 0;
  rx_head_bytes = 0;
  input_closed = 0;
  rx_messages = 0;
  clear_message_header_fields();
  zarn_http_cookie::free_list(received_cookies);
  zarn_http_cookie::free_list(outgoing_cookies);
  tx_queue.clear();
}

void zarn_http_data_processor_oline::clear_message_header_fields() {
  rx_chunked = 0;
  rx_chunk_state = rx_chunk_size_line;
  rx_chunk_remaining = 0;
  version_text[0] = '\0';
  version = 20;
  expect_continue = 0;
  transfer_encoding[0] = '\0';
  content_type_text[0] = '\0';
  content_type = 0;
  content_length = -1;
  status = 0;
  reason[0] = '\0';
  method[0] = '\0';
  host[0] = '\0';
  path[0] = '\0';
  query[0] = '\0';
  start_line.clear();
  rx_te_codings = 0;
  rx_te_chunked = 0;
  rx_te_last_chunked = 0;
  rx_host_fields = 0;
  rx_last_field = rx_field_none;
  rx_cookie_count = 0;
}

// ---------------------------------------------------------------------------
// Line assembly

int zarn_http_data_processor_oline::read_line(const unsigned char* data, int length) {
  int used = 0;
  while (used < length) {
    int c = data[used++];
    if (c == '\n') {
      // CRLF, or a bare LF taken as the line end (RFC 9112 section 2.2).
      line_complete = 1;
      previous_byte = 0;
      return used;
    }
    if (previous_byte == '\r') line_fault |= line_fault_bare_cr;
    previous_byte = c;
    if (c == '\r') continue;
    if (c == '\0') {
      line_fault |= line_fault_nul;
    } else if (line.length() < kLineLimit) {
      line.append_char(static_cast<char>(c));
    } else {
      line_fault |= line_fault_cut;
    }
  }
  return used;
}

void zarn_http_data_processor_oline::line_done() {
  line.clear();
  line_complete = 0;
  line_fault = 0;
}

// ---------------------------------------------------------------------------
// Receive path

zarn_http_data_processor_oline::receive_state_value zarn_http_data_processor_oline::receive_state()
    const {
  if (failed) return rx_state_failed;
  if (discard_input || input_closed) return rx_state_discarding;
  if (rx_chunked && rx_in_body) {
    switch (rx_chunk_state) {
      case rx_chunk_data:
        return rx_state_chunk_data;
      case rx_chunk_after_data:
        return rx_state_chunk_after_data;
      case rx_chunk_trailer:
        return rx_state_chunk_trailer;
      default:
        return rx_state_chunk_size_line;
    }
  }
  if (rx_in_body) return content_length >= 0 ? rx_state_body_with_length : rx_state_body_until_close;
  return in_header ? rx_state_in_header : rx_state_awaiting_start_line;
}

int zarn_http_data_processor_oline::process_rx_data_block(const unsigned char* data, int length) {
  int consumed = 0;
  return receive_loop(data, length, 0, &consumed);
}

int zarn_http_data_processor_oline::process_rx_message_block(const unsigned char* data, int length,
                                                             int* consumed) {
  return receive_loop(data, length, 1, consumed);
}

int zarn_http_data_processor_oline::receive_loop(const unsigned char* data, int length,
                                                 int one_message, int* consumed) {
  *consumed = 0;
  if (!data || length <= 0) return -1;
  const int messages = rx_messages;
  int offset = 0;
  while (offset < length && !(one_message && rx_messages != messages)) {
    int used = receive_step(data + offset, length - offset);
    if (used < 0) return -1;
    if (used > 0) {
      offset += used;
      *consumed = offset;
      continue;
    }
    if (discard_input) return 0;
    // Nothing consumed, yet the state moved on (a line held back by a lone
    // terminator was handled) or a callback set `failed`: step again.
  }
  return 1;
}

int zarn_http_data_processor_oline::receive_step(const unsigned char* data, int length) {
  if (length <= 0 || failed) return -1;
  switch (receive_state()) {
    case rx_state_discarding:
      return length;
    case rx_state_awaiting_start_line:
    case rx_state_in_header:
      return header_step(data, length);
    case rx_state_body_with_length:
    case rx_state_body_until_close:
      return counted_body_step(data, length);
    case rx_state_chunk_size_line:
    case rx_state_chunk_data:
    case rx_state_chunk_after_data:
    case rx_state_chunk_trailer:
      return chunked_body_step(data, length);
    case rx_state_failed:
      break;
  }
  return -1;
}

int zarn_http_data_processor_oline::reject_request() {
  rx_in_body = 0;
  if (send_response_400_bad_request("Bad Request")) {
    close_after_send = 1;
    discard_input = 1;
    return 0;
  }
  failed = 1;
  return -1;
}

int zarn_http_data_processor_oline::invalid_line(const char* what) {
  Buffer shown;
  shown.append(line.text());
  line_done();
  return invalid_message(what, shown.text());
}

int zarn_http_data_processor_oline::invalid_message(const char* what, const char* text) {
  notify(kMalformed, kHttpModule, "Warning in zarn_http_data_processor_oline::process_rx_data_block(), ",
         what, text);
  if (!client_mode) return reject_request();
  failed = 1;
  return -1;
}

// Counts bytes of a head or trailer; 1 while within the limit.
static int within_head_limit(int* counted, int used, int limit) {
  *counted = used > limit - *counted ? limit + 1 : *counted + used;
  return *counted <= limit;
}

int zarn_http_data_processor_oline::header_step(const unsigned char* data, int length) {
  int used = read_line(data, length);
  if (!within_head_limit(&rx_head_bytes, used, rx_head_byte_limit)) {
    line_done();
    return invalid_message("message head larger than 65536 bytes, start line: ", start_line.text());
  }
  if (!line_complete && !(line_fault & (line_fault_nul | line_fault_bare_cr))) return used;

  if (line.length() > 0 || line_fault) {
    header_line_count++;
    if (header_line_count > rx_head_line_limit + 1) {
      line_done();
      return invalid_message("more than 100 header lines, start line: ", start_line.text());
    }
    if (line_fault & (line_fault_nul | line_fault_bare_cr)) {
      return invalid_line("NUL or bare CR in line: ");
    }
    // A cut line may be read only when it is a field whose tail can be lost
    // without changing the framing (RFC 9110 section 5.4): never a start
    // line, never in a request, never Content-Length or Transfer-Encoding.
    if ((line_fault & line_fault_cut) &&
        (!client_mode || !in_header || is_abbrev("Content-Length:", line.text()) ||
         is_abbrev("Transfer-Encoding:", line.text()))) {
      line.truncate(60);
      return invalid_line("line longer than 5999 characters: ");
    }
    int result = header_line_parse(line.text());
    line_done();
    if (client_mode) {
      if (result == 1) {
        failed = 1;
        return -1;
      }
    } else if (result != 0) {
      return reject_request();
    }
    return used;
  }

  line_done();
  if (header_line_count == 0) return used;  // empty line between messages

  // The empty line that ends the header.
  header_line_count++;
  if (client_mode ? status <= 0 : status != 0) {
    failed = 1;  // a request to a client, or a response to a server
    return -1;
  }
  const char* framing_fault = settle_framing();
  if (framing_fault) return invalid_message(framing_fault, start_line.text());
  rx_head_bytes = 0;
  if (expecting_content_body()) {
    rx_in_body = 1;
    rx_body_received = 0;
    if (!rx_chunked && content_length == 0) rx_in_body = 0;
  }
  if (version > 10 && status == 0 && !http_1_0_mode &&
      (expect_continue || multiword_wordcmp(method, "PUT POST"))) {
    if (!send_response_100_continue()) {
      failed = 1;
      return -1;
    }
  }
  if (!handle_message_header_completion()) return -1;
  if (failed) return 0;
  if (!rx_in_body) {
    if (!handle_content_body_completion()) return -1;
    if (failed) return 0;
    complete_message();
  }
  in_header = 0;
  return used;
}

// The framing of a complete head (RFC 9112 section 6.3): a fault's text, or
// null when the message may go on.
const char* zarn_http_data_processor_oline::settle_framing() {
  if (status > 0 && ((status >= 100 && status <= 199) || status == 204 || status == 304 ||
                     wordcmp(sent_method, "HEAD")))
    return nullptr;  // no content, whatever the fields say
  if (status == 0 && version > 10 && rx_host_fields == 0) return "HTTP/1.1 request without Host: ";
  if (rx_te_codings == 0) return nullptr;
  if (rx_te_chunked > 1) return "chunked transfer coding applied more than once: ";
  if (status == 0 && !rx_te_last_chunked) return "request whose last transfer coding is not chunked: ";
  // Transfer-Encoding overrides Content-Length; such a message may be an
  // attempt at smuggling, so the connection ends after it.
  if (content_length >= 0) {
    content_length = -1;
    if (client_mode) {
      close_after_receive = 1;
    } else {
      close_after_send = 1;
      send_connection_close = 1;
    }
  }
  if (rx_te_last_chunked) {
    rx_chunked = 1;
    rx_chunk_state = rx_chunk_size_line;
  }
  // Otherwise a response whose body is coded some other way: it runs until
  // the connection closes.
  return nullptr;
}

int zarn_http_data_processor_oline::counted_body_step(const unsigned char* data, int length) {
  int take = length;
  if (content_length >= 0) {
    int64_t left = content_length - rx_body_received;
    if (take > left) take = static_cast<int>(left);
  }
  if (take > 0) {
    if (!handle_content_body_data(data, take)) return -1;
    if (failed) return 0;
    // A body without length may run on without limit: saturate.
    rx_body_received = (rx_body_received > INT64_MAX - take) ? INT64_MAX : rx_body_received + take;
  }
  if (content_length < 0 || rx_body_received < content_length) return take;

  in_header = 0;
  rx_in_body = 0;
  if (!handle_content_body_completion()) return -1;
  if (failed) return 0;
  complete_message();
  return take;
}

int zarn_http_data_processor_oline::chunked_body_step(const unsigned char* data, int length) {
  switch (rx_chunk_state) {
    case rx_chunk_size_line: {
      int used = read_line(data, length);
      if (!line_complete && !line_fault) return used;
      int64_t size = 0;
      int result = line.length() > 0 && line_fault == 0 ? read_chunk_size(line.text(), &size)
                                                        : chunk_size_missing;
      if (result != chunk_size_ok) {
        notify(kMalformed, kHttpModule,
               result == chunk_size_too_large
                   ? "Warning in zarn_http_data_processor_oline::process_rx_data_block(), chunk size "
                     "out of range, line: "
                   : "Warning in zarn_http_data_processor_oline::process_rx_data_block(), bad chunk "
                     "size line: ",
               line.text());
        line_done();
        if (result == chunk_size_too_large && !client_mode) return reject_request();
        failed = 1;
        return -1;
      }
      line_done();
      if (size > 0) {
        rx_chunk_remaining = size;
        rx_chunk_state = rx_chunk_data;
        return used;
      }
      // The last chunk: the trailer section follows; the message is complete
      // once its empty line has arrived.
      rx_chunk_state = rx_chunk_trailer;
      rx_head_bytes = 0;
      header_line_count = 1;
      return used;
    }

    case rx_chunk_data: {
      int take = length < rx_chunk_remaining ? length : static_cast<int>(rx_chunk_remaining);
      if (!handle_content_body_data(data, take)) return -1;
      if (failed) return 0;
      rx_chunk_remaining -= take;
      if (rx_chunk_remaining == 0) rx_chunk_state = rx_chunk_after_data;
      return take;
    }

    case rx_chunk_after_data: {
      int used = read_line(data, length);
      if (!line_complete && !line_fault) return used;
      if (line.length() > 0 || line_fault) {
        notify(kMalformed, kHttpModule,
               "Warning in zarn_http_data_processor_oline::process_rx_data_block(), chunk data not "
               "followed by an empty line: ",
               line.text());
        line_done();
        failed = 1;
        return -1;
      }
      line_done();
      rx_chunk_state = rx_chunk_size_line;
      return used;
    }

    case rx_chunk_trailer:
      return trailer_step(data, length);
  }
  failed = 1;  // not a chunk state
  return -1;
}

// The trailer section: field lines, checked and dropped, up to the empty
// line that completes the message. Limited as a head is.
int zarn_http_data_processor_oline::trailer_step(const unsigned char* data, int length) {
  int used = read_line(data, length);
  if (!within_head_limit(&rx_head_bytes, used, rx_head_byte_limit)) {
    line_done();
    return invalid_message("trailer section larger than 65536 bytes, start line: ", start_line.text());
  }
  if (!line_complete && !(line_fault & (line_fault_nul | line_fault_bare_cr))) return used;
  if (line.length() > 0 || line_fault) {
    header_line_count++;
    const char* fault = nullptr;
    if (header_line_count > rx_head_line_limit + 1) fault = "more than 100 trailer lines: ";
    else if (line_fault & (line_fault_nul | line_fault_bare_cr)) fault = "NUL or bare CR in trailer line: ";
    else if (!is_field_line(line.text())) fault = "malformed trailer line: ";
    if (fault) {
      line.truncate(60);
      return invalid_line(fault);
    }
    line_done();
    return used;
  }
  // The empty line that ends the trailer section and the message.
  line_done();
  in_header = 0;
  rx_in_body = 0;
  rx_chunked = 0;
  rx_chunk_state = rx_chunk_size_line;
  if (!handle_content_body_completion()) return -1;
  if (failed) return 0;
  complete_message();
  return used;
}

int zarn_http_data_processor_oline::handle_message_header_completion() {
  if (!message_received || !message_received(this, user_data)) {
    failed = 1;
    return 0;
  }
  return 1;
}

int zarn_http_data_processor_oline::handle_content_body_data(const unsigned char* data, int length) {
  if (!content_data_received || !content_data_received(this, user_data, data, length)) {
    failed = 1;
    return 0;
  }
  return 1;
}

int zarn_http_data_processor_oline::handle_content_body_completion() {
  if (!content_body_received || !content_body_received(this, user_data)) {
    failed = 1;
    return 0;
  }
  return 1;
}

void zarn_http_data_processor_oline::run_connection_close_callback() {
  if (connection_close) connection_close(this, user_data);
}

void zarn_http_data_processor_oline::complete_message() {
  rx_messages++;
  header_line_count = 0;
  rx_head_bytes = 0;
  // A request after which the connection closes is the last one read on it
  // (RFC 9112 section 9.6).
  if (!client_mode && close_after_send) input_closed = 1;
  if (close_after_receive && !(status >= 100 && status <= 199)) {
    run_connection_close_callback();
    close_after_send = 0;
    close_after_receive = 0;
    send_connection_close = 0;
    in_header = 0;
    // The connection is over: whatever else arrived on it is not read as a
    // further message (RFC 9112 section 9.6).
    input_closed = 1;
  }
}

void zarn_http_data_processor_oline::indicate_connection_closed() {
  if (failed) return;
  // Only a body without Content-Length ends with the connection (also when
  // none of its bytes arrived); a counted or chunked body cut short stays
  // incomplete.
  if (rx_in_body && !rx_chunked && content_length < 0) {
    rx_in_body = 0;
    in_header = 0;
    if (content_body_received) content_body_received(this, user_data);
  }
}

// ---------------------------------------------------------------------------
// Start lines and header fields

int zarn_http_data_processor_oline::header_line_parse(const char* text) {
  if (!in_header) {
    clear_message_header_fields();
    header_line_count = 1;
    in_header = 1;
    // The client role expects only status lines.
    if (client_mode || is_abbrev("HTTP/", text)) {
      if (!parse_response_args(text)) {
        notify(kMalformed, kHttpModule,
               "Warning in zarn_http_data_processor_oline::header_line_parse(), failed to parse "
               "response line '",
               text, "'.");
        return 1;
      }
      return 0;
    }
    return parse_request_args(text) ? 0 : 1;
  }

  // A field line (RFC 9112 section 5): a token name directly followed by
  // ':', then the value between optional white space.
  if (is_ows(static_cast<unsigned char>(text[0]))) return continuation_line(text);
  int name_length = 0;
  while (is_tchar(static_cast<unsigned char>(text[name_length]))) name_length++;
  if (name_length == 0 || text[name_length] != ':') {
    notify(kMalformed, kHttpModule, kParseWarning, "got malformed field line: ", text);
    return 1;
  }
  Buffer value_text;
  const char* start = skip_ows(text + name_length + 1);
  int value_length = static_cast<int>(std::strlen(start));
  while (value_length > 0 && is_ows(static_cast<unsigned char>(start[value_length - 1]))) value_length--;
  value_text.append_chars(start, value_length);
  const char* value = value_length > 0 ? value_text.text() : nullptr;
  rx_last_field = rx_field_other;
  if (field_received) field_received(this, user_data, text, name_length, value ? value : "");
  Buffer scratch;

  if (field_is(text, name_length, "Content-Length")) {
    rx_last_field = rx_field_framing;
    int64_t length = -1;
    if (!value || !read_length_list(value, &length) || (content_length >= 0 && content_length != length)) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad content length, line: ", text);
      return 1;
    }
    content_length = length;
    return 0;
  }

  if (field_is(text, name_length, "Content-Type")) {
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad content type line: ", text);
      return 2;
    }
    copy_field(content_type_text, sizeof content_type_text, value);
    content_type = try_extract_content_type_index(value);
    return 0;
  }

  if (field_is(text, name_length, "Connection")) {
    rx_last_field = rx_field_connection;
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad Connection: line: ", text);
      return 2;
    }
    apply_connection_words(value, text);
    return 0;
  }

  if (field_is(text, name_length, "Expect")) {
    if (value) {
      for (const char* w = value; w; w = following_word(w)) {
        char item[401];
        int n = 0;
        while (n < 400 && w[n] != '\0' && w[n] != ';' && !is_separator(static_cast<unsigned char>(w[n]))) {
          item[n] = w[n];
          n++;
        }
        item[n] = '\0';
        if (wordcmp(item, "100-continue")) {
          expect_continue = 1;
          return 0;
        }
      }
    }
    notify(kMalformed, kHttpModule, kParseWarning, "got bad Expect: line: ", text);
    return 2;
  }

  if (field_is(text, name_length, "Transfer-Encoding")) {
    rx_last_field = rx_field_framing;
    if (version == 10 || version == 0) {
      // RFC 9112 section 6.1: the framing of such a message is faulty.
      notify(kMalformed, kHttpModule, kParseWarning, "got Transfer-Encoding in an HTTP/1.0 message, line: ",
             text);
      return 1;
    }
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad transfer encoding line: ", text);
      return 2;
    }
    // A list of codings (RFC 9112 section 6.1); several fields make one list.
    for (const char* p = value; *p;) {
      p = skip_ows(p);
      if (*p == ',') {
        p++;
        continue;
      }
      const char* name = p;
      while (is_tchar(static_cast<unsigned char>(*p))) p++;
      int n = static_cast<int>(p - name);
      p = skip_ows(p);
      if (n == 0 || (*p != ',' && *p != ';' && *p != '\0')) {
        notify(kMalformed, kHttpModule, kParseWarning, "got bad transfer encoding line: ", text);
        return 1;
      }
      while (*p && *p != ',') p++;  // parameters
      int chunked = n == 7 && strncasecmp(name, "chunked", 7) == 0;
      rx_te_codings++;
      rx_te_chunked += chunked;
      rx_te_last_chunked = chunked;
    }
    if (transfer_encoding[0] != '\0') scratch.append(transfer_encoding), scratch.append(" ");
    for (const char* p = value; *p; p++) scratch.append_char((*p == ',' || *p == ';') ? ' ' : *p);
    copy_field(transfer_encoding, sizeof transfer_encoding, scratch.text());
    return 0;
  }

  if (field_is(text, name_length, "Host")) {
    rx_host_fields++;
    if (!value) {
      notify(kProtocol, kHttpModule, kParseWarning, "got empty host line '", text, "'.");
      return 2;
    }
    if (!client_mode && (rx_host_fields > 1 || !is_host_value(value))) {
      // RFC 9112 section 3.2: one Host field with a valid value.
      notify(kMalformed, kHttpModule, kParseWarning, "got bad or second Host line '", text, "'.");
      return 2;
    }
    // An absolute request target names the host; the field is ignored
    // (RFC 9112 section 3.2.2).
    if (rx_host_fields == 1 && host[0] != '\0') return 0;
    char given[sizeof host];
    copy_field(given, sizeof given, value);
    if (host[0] != '\0' && std::strcmp(host, given) != 0) return 2;
    std::memcpy(host, given, sizeof host);
    return 0;
  }

  if (field_is(text, name_length, "Cookie")) {
    extract_received_cookies(value);
    return 0;
  }

  return 0;
}

// A line that begins with white space. In a request it is obsolete line
// folding, refused (RFC 9112 section 5.2). In a response it continues the
// field before it: a framing field folded is refused, a Connection field's
// words count, any other field's text is ignored as that field is; white
// space lines before the first field are dropped (section 2.2).
int zarn_http_data_processor_oline::continuation_line(const char* text) {
  if (!client_mode) {
    notify(kMalformed, kHttpModule, kParseWarning, "got obsolete line folding: ", text);
    return 1;
  }
  const char* rest = skip_ows(text);
  if (*rest == '\0') return 0;
  if (rx_last_field == rx_field_framing) {
    notify(kMalformed, kHttpModule, kParseWarning, "got a folded framing field, line: ", text);
    return 1;
  }
  if (rx_last_field == rx_field_connection) apply_connection_words(rest, text);
  return 0;
}

void zarn_http_data_processor_oline::apply_connection_words(const char* value, const char* text) {
  Buffer scratch;
  blank_list_punctuation(scratch, value);
  for (const char* w = first_word(scratch.text()); w; w = following_word(w)) {
    if (wordcmp(w, "close")) {
      if (status == 0) {
        close_after_send = 1;
        send_connection_close = 1;
      } else {
        close_after_receive = 1;
      }
    } else if (!wordcmp(w, "te") && !wordcmp(w, "keep-alive")) {
      notify(kProtocol, kHttpModule, kParseWarning, "got questionable Connection: line: ", text);
    }
  }
}

// "HTTP/" DIGIT "." DIGIT, one SP, three digits, one SP, the reason phrase
// (possibly empty; tabs, blanks, visible and non-ASCII bytes). A line that
// ends right after the three digits is read as having an empty reason, as
// widely deployed clients do (RFC 9112 section 4 lets a recipient be lenient
// there).
int zarn_http_data_processor_oline::parse_response_args(const char* text) {
  start_line.clear();
  start_line.append(text);
  copy_field(version_text, sizeof version_text, text, first_word_length(text));
  version = try_extract_http_version_number(version_text);

  if (!is_version_word(text, first_word_length(text)) || text[8] != ' ') return 0;
  const char* code = text + 9;
  if (code[0] < '1' || code[0] > '9' || !is_digit(code[1]) || !is_digit(code[2]) ||
      (code[3] != ' ' && code[3] != '\0'))
    return 0;
  const char* rest = code[3] == ' ' ? code + 4 : code + 3;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(rest); *p; p++)
    if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return 0;
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  copy_field(reason, sizeof reason, rest);
  return 1;
}

// method, target and version separated by blanks or tabs (RFC 9112
// section 3 allows any run of them); the method a token, the target without
// control bytes, the version "HTTP/" DIGIT "." DIGIT, nothing after it.
int zarn_http_data_processor_oline::parse_request_args(const char* text) {
  start_line.clear();
  start_line.append(text);
  copy_field(method, sizeof method, text, first_word_length(text));

  for (int i = 0; i < first_word_length(text); i++)
    if (!is_tchar(static_cast<unsigned char>(text[i]))) return 0;
  const char* uri = next_arg(text);
  if (!uri) return 0;
  for (int i = 0; i < first_word_length(uri); i++)
    if (static_cast<unsigned char>(uri[i]) < 0x21 || uri[i] == 0x7f) return 0;
  const char* version_word = next_arg(uri);
  if (!version_word) return 0;
  int version_length = first_word_length(version_word);
  if (!is_version_word(version_word, version_length) || next_arg(version_word)) return 0;

  while (*uri == '/') uri++;
  char scratch[Buffer::capacity];
  int n = first_word_length(uri);
  if (n > kLineLimit) n = kLineLimit;
  std::memcpy(scratch, uri, n);
  scratch[n] = '\0';

  char* question = std::strchr(scratch, '?');
  if (question) {
    *question = '\0';
    if (question[1] != '\0') copy_field(query, sizeof query, question + 1);
  }

  char* scheme_end = std::strstr(scratch, "://");
  if (!scheme_end || scheme_end[3] == '\0') {
    copy_field(path, sizeof path, scratch);
  } else {
    const char* host_start = scheme_end + 3;
    const char* slash = std::strchr(host_start, '/');
    if (slash) {
      copy_field(host, sizeof host, host_start, static_cast<int>(slash - host_start));
      copy_field(path, sizeof path, slash + 1);
    } else {
      copy_field(host, sizeof host, host_start);
    }
  }

  copy_field(version_text, sizeof version_text, version_word, version_length);
  version = try_extract_http_version_number(version_text);
  return 1;
}

int zarn_http_data_processor_oline::try_extract_http_version_number(const char* text) {
  if (!text || !is_abbrev("HTTP/", text)) {
    notify(kMalformed, kHttpModule,
           "Warning in zarn_http_data_processor_oline::try_extract_http_version_number(), got bad "
           "http version '",
           text, "'.");
    return 20;
  }
  const char* rest = text + 5;
  if (wordcmp(rest, "1.0")) return 10;
  if (wordcmp(rest, "1.1")) return 11;
  double v = std::strtod(rest, nullptr);
  if (!(v > 0)) return 20;
  if (v + 0.000001 < 1) return 0;
  return 20;
}

int zarn_http_data_processor_oline::try_extract_content_type_index(const char* text) {
  if (!text) return 0;
  int n = 0;
  while (text[n] != '\0' && text[n] != '\t' && text[n] != ' ' && text[n] != ';') n++;
  for (const content_type_entry& entry : kContentTypes) {
    if (static_cast<int>(std::strlen(entry.text)) == n && strncasecmp(entry.text, text, n) == 0)
      return entry.index;
  }
  return zarn_http_content_other;
}

const char* zarn_http_data_processor_oline::lookup_content_type_string(int index) {
  for (const content_type_entry& entry : kContentTypes)
    if (entry.index == index) return entry.text;
  return "binary/unknown";
}

int zarn_http_data_processor_oline::expecting_content_body() {
  if (status > 0) {
    if ((status >= 100 && status <= 199) || status == 204 || status == 304) return 0;
    if (wordcmp(sent_method, "HEAD")) return 0;
  }
  // A transfer coding frames the body (RFC 9112 section 6.3).
  if (rx_te_codings > 0) return 1;
  if (content_length > 0) return 1;
  if (content_length == 0) return 0;
  return status > 0 ? 1 : 0;
}
