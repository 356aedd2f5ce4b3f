// The HTTP message processor: construction, reset and the receive path
// (line assembly, start lines, header fields, counted, close-delimited and
// chunked bodies). The send path is in http_requests.cpp, cookies and
// credentials in http_cookies.cpp.
//
// Line ends: CRLF, LFCR, a lone CR and a lone LF all end a line. A lone
// terminator is only known once the next byte arrives, so 'Host: a\n' ends
// its line when the following byte is examined; that byte is not consumed
// and begins the next line (or the body).
#include "http/http_processor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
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

// 1 when one of the words of list equals word (case-insensitively).
int list_has_word(const char* list, const char* word) {
  for (const char* w = first_word(list); w; w = following_word(w))
    if (wordcmp(w, word)) return 1;
  return 0;
}

// A decimal number as atoi reads it, refused (0) when it does not fit in an
// int. Result 1 with *value set, or 0.
int read_decimal_int(const char* text, int* value) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  *value = static_cast<int>(v);
  return 1;
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Results of read_chunk_size.
enum { chunk_size_ok = 1, chunk_size_missing = 0, chunk_size_too_large = -1 };

// The chunk-size line, read as the format "%20x" reads it: leading white
// space skipped, an optional '+' and "0x", then hexadecimal digits within a
// field of 20 characters; anything after the digits (chunk extensions) is
// ignored. A size that does not fit in an int, or a negative one, is refused.
int read_chunk_size(const char* text, int* size) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  int width = 20;
  if (*p == '-') return chunk_size_too_large;
  if (*p == '+') {
    p++;
    width--;
  }
  if (width >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit_value(p[2]) >= 0) {
    p += 2;
    width -= 2;
  }
  long long value = 0;
  int digits = 0;
  int too_large = 0;
  while (width > 0 && hex_digit_value(static_cast<unsigned char>(*p)) >= 0) {
    value = value * 16 + hex_digit_value(static_cast<unsigned char>(*p));
    if (value > INT_MAX) {
      too_large = 1;
      value = INT_MAX;  // keeps the arithmetic bounded while the digits are skipped
    }
    digits++;
    width--;
    p++;
  }
  if (digits == 0) return chunk_size_missing;
  if (too_large) return chunk_size_too_large;
  *size = static_cast<int>(value);
  return chunk_size_ok;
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
}

// ---------------------------------------------------------------------------
// Line assembly

int zarn_http_data_processor_oline::read_line(const unsigned char* data, int length) {
  int used = 0;
  while (used < length) {
    int c = data[used];
    if ((c == '\n' && previous_byte == '\r') || (c == '\r' && previous_byte == '\n')) {
      // CRLF or LFCR: the second terminator ends the line and is consumed.
      used++;
      line_complete = 1;
      previous_byte = 0;
      return used;
    }
    if (previous_byte == '\n' || previous_byte == '\r') {
      // A lone terminator ended the line; this byte begins the next one.
      line_complete = 1;
      previous_byte = 0;
      return used;
    }
    used++;
    if (c != '\r' && c != '\n' && line.length() < kLineLimit) line.append_char(static_cast<char>(c));
    previous_byte = c;
  }
  return used;
}

void zarn_http_data_processor_oline::line_done() {
  line.clear();
  line_complete = 0;
}

// ---------------------------------------------------------------------------
// Receive path

zarn_http_data_processor_oline::receive_state_value zarn_http_data_processor_oline::receive_state()
    const {
  if (failed) return rx_state_failed;
  if (discard_input) return rx_state_discarding;
  if (rx_chunked && (rx_in_body || rx_chunk_state == rx_chunk_trailer)) {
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
  if (!data || length <= 0) return -1;
  int offset = 0;
  while (offset < length) {
    int used = receive_step(data + offset, length - offset);
    if (used < 0) return -1;
    if (used > 0) {
      offset += used;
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

int zarn_http_data_processor_oline::header_step(const unsigned char* data, int length) {
  int used = read_line(data, length);
  if (!line_complete) return used;

  if (line.length() > 0) {
    header_line_count++;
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
  if (expecting_content_body()) {
    rx_in_body = 1;
    rx_body_received = 0;
    // A counted body of 0 bytes (announced next to a transfer coding other
    // than chunked) has nothing to wait for.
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

int zarn_http_data_processor_oline::counted_body_step(const unsigned char* data, int length) {
  int take = length;
  if (content_length >= 0) {
    int left = content_length - rx_body_received;
    if (take > left) take = left;
  }
  if (take > 0) {
    if (!handle_content_body_data(data, take)) return -1;
    if (failed) return 0;
    // A body without length may run past what an int counts: saturate.
    rx_body_received = (rx_body_received > INT_MAX - take) ? INT_MAX : rx_body_received + take;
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
      if (!line_complete) return used;
      int size = 0;
      int result = line.length() > 0 ? read_chunk_size(line.text(), &size) : chunk_size_missing;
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
      // The last chunk.
      in_header = 0;
      rx_in_body = 0;
      if (!handle_content_body_completion()) return -1;
      if (failed) return 0;
      complete_message();
      rx_chunk_state = rx_chunk_trailer;
      return used;
    }

    case rx_chunk_data: {
      int take = length < rx_chunk_remaining ? length : rx_chunk_remaining;
      if (!handle_content_body_data(data, take)) return -1;
      if (failed) return 0;
      rx_chunk_remaining -= take;
      if (rx_chunk_remaining == 0) rx_chunk_state = rx_chunk_after_data;
      return take;
    }

    case rx_chunk_after_data: {
      int used = read_line(data, length);
      if (!line_complete) return used;
      if (line.length() > 0) {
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

    case rx_chunk_trailer: {
      int used = read_line(data, length);
      if (!line_complete) return used;
      if (line.length() == 0) {
        // The empty line that ends the trailer section.
        rx_chunked = 0;
        rx_chunk_state = rx_chunk_size_line;
      }
      line_done();
      return used;
    }
  }
  failed = 1;  // not a chunk state
  return -1;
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
  header_line_count = 0;
  if (close_after_receive && !(status >= 100 && status <= 199)) {
    run_connection_close_callback();
    close_after_send = 0;
    close_after_receive = 0;
    send_connection_close = 0;
    in_header = 0;
  }
}

void zarn_http_data_processor_oline::indicate_connection_closed() {
  if (failed) return;
  // Only a body without Content-Length ends with the connection; a counted
  // body cut short stays incomplete.
  if (rx_in_body && !rx_chunked && content_length < 0 && rx_body_received > 0) {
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
    if (is_abbrev("HTTP/", text)) {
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

  const char* value = next_arg(text);
  Buffer scratch;

  if (wordcmp(text, "Content-Length:")) {
    int length = -1;
    if (!value || !is_int(value, nullptr) || !read_decimal_int(value, &length) || length < 0) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad content length, line: ", text);
      return 1;
    }
    content_length = length;
    return 0;
  }

  if (wordcmp(text, "Content-Type:")) {
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad content type line: ", text);
      return 2;
    }
    copy_field(content_type_text, sizeof content_type_text, value);
    content_type = try_extract_content_type_index(value);
    return 0;
  }

  if (wordcmp(text, "Connection:")) {
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad Connection: line: ", text);
      return 2;
    }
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
        notify(kProtocol, kHttpModule, kParseWarning, "got questionable Connection: line: ",
               text);
      }
    }
    return 0;
  }

  if (wordcmp(text, "Expect:")) {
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

  if (wordcmp(text, "Transfer-Encoding:")) {
    if (!value) {
      notify(kMalformed, kHttpModule, kParseWarning, "got bad transfer encoding line: ", text);
      return 2;
    }
    blank_list_punctuation(scratch, value);
    copy_field(transfer_encoding, sizeof transfer_encoding, scratch.text());
    if (wordcmp(transfer_encoding, "chunked")) {
      rx_chunked = 1;
      rx_chunk_state = rx_chunk_size_line;
    }
    return 0;
  }

  if (wordcmp(text, "Host:")) {
    if (!value) {
      notify(kProtocol, kHttpModule, kParseWarning, "got empty host line '", text, "'.");
      return 2;
    }
    char given[sizeof host];
    copy_field(given, sizeof given, value);
    if (host[0] != '\0' && std::strcmp(host, given) != 0) return 2;
    std::memcpy(host, given, sizeof host);
    return 0;
  }

  if (wordcmp(text, "Cookie:")) {
    extract_received_cookies(value);
    return 0;
  }

  return 0;
}

int zarn_http_data_processor_oline::parse_response_args(const char* text) {
  start_line.clear();
  start_line.append(text);
  copy_field(version_text, sizeof version_text, text, first_word_length(text));
  version = try_extract_http_version_number(version_text);

  const char* code = next_arg(text);
  if (!code) return 0;
  int value = 0;
  if (!read_decimal_int(code, &value) || value <= 0) return 0;
  status = value;

  const char* rest = next_arg(code);
  if (!rest) return 0;
  copy_field(reason, sizeof reason, rest);
  return 1;
}

int zarn_http_data_processor_oline::parse_request_args(const char* text) {
  start_line.clear();
  start_line.append(text);
  copy_field(method, sizeof method, text, first_word_length(text));

  const char* uri = next_arg(text);
  if (!uri) return 0;
  const char* version_word = next_arg(uri);
  if (!version_word) return 0;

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

  copy_field(version_text, sizeof version_text, version_word, first_word_length(version_word));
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
  if (version > 10 && transfer_encoding[0] != '\0' && !list_has_word(transfer_encoding, "identity"))
    return 1;
  if (content_length > 0) return 1;
  if (content_length == 0) return 0;
  return status > 0 ? 1 : 0;
}
