// fuzz-deps: core client os net http
// Response field lines through the connection pool's field reader, the
// validators of entity tags and HTTP dates, and texts through the check of
// a request's extra field lines.
// Input: everything up to the first ':' is the field name, the rest the
// value; the whole input is also the extra-fields text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_connection_pool.h"
#include "http/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  size_t colon = input.find(':');
  std::string name = input.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : input.substr(colon + 1);

  zarn_http_pool_response r;
  std::memset(&r, 0x55, sizeof r);
  r.range_first = r.range_last = r.range_total = -1;
  r.retry_after = -1;
  r.etag[0] = r.last_modified[0] = '\0';
  zarn_http_connection_pool::read_response_field(&r, name.c_str(), static_cast<int>(name.size()),
                                                 value.c_str());
  // A range is whole and ordered, or absent.
  if (r.range_first >= 0 && (r.range_last < r.range_first || (r.range_total >= 0 && r.range_last >= r.range_total)))
    abort();
  if ((r.range_first < 0) != (r.range_last < 0)) abort();
  if (r.retry_after < -1) abort();
  if (std::strlen(r.etag) >= sizeof r.etag || std::strlen(r.last_modified) >= sizeof r.last_modified) abort();
  // A value the validators take is one field value: no control byte, no
  // white space around it.
  if (zarn_http_is_entity_tag(value.c_str()) || zarn_http_is_http_date(value.c_str())) {
    for (unsigned char c : value)
      if (c < 0x20 || c == 0x7f) abort();
    if (value.empty() || value.front() == ' ' || value.back() == ' ') abort();
  }

  // Accepted extra fields cannot end a line early: every CR is followed by
  // LF, every LF follows a CR, and the text ends at a line end.
  if (zarn_http_text::is_field_lines(input.c_str())) {
    for (size_t i = 0; i < input.size(); i++) {
      if (input[i] == '\r' && (i + 1 >= input.size() || input[i + 1] != '\n')) abort();
      if (input[i] == '\n' && (i == 0 || input[i - 1] != '\r')) abort();
    }
    if (!input.empty() && (input.size() < 2 || input.compare(input.size() - 2, 2, "\r\n") != 0)) abort();
  }
  return 0;
}
