// fuzz-deps: core client os gfx
// Arbitrary bytes through the UTF-8 decoder and the ASCII transliteration.
// The decoder must consume 1 to 4 bytes per step and never pass the NUL; the
// transliteration must produce only copied bytes, table replacements and
// full stops, and its Buffer and string forms must agree. The same bytes are
// also read as Latin-1 text into a toolkit string and transliterated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/string.h>

#include "core/buffer.h"
#include "gfx/utf8_print.h"

namespace {

bool allowed_output(char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); }

void check_ascii(const char* text) {
  for (const char* p = text; *p; p++)
    if (!allowed_output(*p)) abort();
}

// The expected transliteration of one code point.
std::string piece(int code_point) {
  if (code_point == 9 || code_point == 10 || code_point == 13 ||
      (code_point >= 32 && code_point <= 126))
    return std::string(1, static_cast<char>(code_point));
  const char* replacement = utf8_ascii_replacement(code_point);
  return replacement ? replacement : ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const char* start = bytes.c_str();
  size_t text_length = strlen(start);

  // Decode step by step and build the expected output.
  std::string expected;
  const char* p = start;
  int code_point = -1;
  for (;;) {
    const char* next = utf8_extract_glyph(p, &code_point);
    if (!next) {
      if (p != start + text_length) abort();
      break;
    }
    if (next - p < 1 || next - p > 4 || next > start + text_length) abort();
    if (code_point < 0 || code_point >= (1 << 21)) abort();
    p = next;
    if (code_point == 0) break;
    expected += piece(code_point);
  }

  Buffer out;
  utf8_buffer_print(start, out);
  check_ascii(out.text());
  if (expected.size() < 5999 && expected != out.text()) abort();
  if (out.length() > 6000 || strlen(out.text()) > 5999) abort();

  // A toolkit string of the same bytes read as Latin-1: both forms agree.
  wxString latin1(bytes.data(), wxConvISO8859_1, bytes.size());
  wxString as_string = wx_utf8_buffer_print(latin1);
  Buffer as_buffer;
  wx_utf8_buffer_print(latin1, as_buffer);
  std::string from_string(as_string.ToAscii());
  check_ascii(from_string.c_str());
  if (from_string.size() < 5999 && from_string != as_buffer.text()) abort();
  return 0;
}
