// Bounded field copies and composed reports for the HTTP sources.
#include "http/http_text.h"

#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"

namespace zarn_http_text {

// Moves and checks text for fixed fields, reports and headers, with no state kept between calls.
// copy_field leaves dst untouched for a size below 1 and otherwise ends it with a NUL: size 4
// turns "abcdef" into "abc". is_field_lines walks its text one line at a time and stops at the
// first violation.
void copy_field(char* dst, int size, const char* src, int length) {
  if (size <= 0) return;
  int n = 0;
  if (src) {
    while (n < size - 1 && (length < 0 || n < length) && src[n] != '\0') {
      dst[n] = src[n];
      n++;
    }
  }
  dst[n] = '\0';
}

void notify(int flags, int code, const char* first, const char* second, const char* third,
            const char* fourth) {
  Buffer message;
  message.append(first);
  if (second) message.append(second);
  if (third) message.append(third);
  if (fourth) message.append(fourth);
  library_code_notify(message.text(), flags, code);
}

int has_line_break(const char* text) {
  if (!text) return 0;
  return std::strpbrk(text, "\r\n") != nullptr;
}

int is_field_lines(const char* text) {
  if (!text) return 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const unsigned char* name = p;
    while (*p > 32 && *p < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", *p)) p++;
    if (p == name || *p != ':') return 0;
    // An empty value passes, since "A:\r\n" stops here at once. A NUL is refused inside the loop,
    // so reading p[1] afterwards stays within the text.
    for (p++; *p != '\r'; p++) {
      if (*p == '\0' || (*p < 32 && *p != '\t') || *p == 127) return 0;
    }
    if (p[1] != '\n') return 0;
    p += 2;
  }
  return 1;
}

}  // namespace zarn_http_text
