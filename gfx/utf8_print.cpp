// Transliteration of toolkit strings into ASCII: the UTF-8 decoder, the
// table lookup and the three output forms.
#include "gfx/utf8_print.h"

#include <wx/strconv.h>

#include "gfx/utf8_table.h"

const char* utf8_extract_glyph(const char* p, int* code_point) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  unsigned int b0 = s[0];
  int continuation_bytes;  // continuation bytes a lead byte asks for
  int value;
  if (b0 == 0) return nullptr;
  if (b0 < 128) {
    *code_point = static_cast<int>(b0);
    return p + 1;
  }
  if (b0 < 192) {  // continuation byte without a lead byte
    *code_point = static_cast<int>(b0 & 63);
    return p + 1;
  }
  if (b0 < 224) {
    value = b0 & 31;
    continuation_bytes = 1;
  } else if (b0 < 240) {
    value = b0 & 15;
    continuation_bytes = 2;
  } else if (b0 < 248) {
    value = b0 & 7;
    continuation_bytes = 3;
  } else {
    *code_point = 46;
    return p + 1;
  }
  int consumed = 1;
  // Take continuation bytes until the first byte that is not one (the
  // terminating NUL included); decoding resumes at that byte.
  while (continuation_bytes-- > 0) {
    unsigned int b = s[consumed];
    if (b < 128 || b > 191) break;
    value = (value << 6) + static_cast<int>(b & 63);
    consumed++;
  }
  *code_point = value;
  return p + consumed;
}

const char* utf8_ascii_replacement(int code_point) {
  int low = 0;
  int high = utf8_ascii_replacement_table_size - 1;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int here = utf8_ascii_replacement_table[mid].code_point;
    if (here == code_point) return utf8_ascii_replacement_table[mid].replacement;
    if (here < code_point)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return nullptr;
}

namespace {

bool is_copied(int code_point) {
  return code_point == 9 || code_point == 10 || code_point == 13 ||
         (code_point >= 32 && code_point <= 126);
}

// Decodes the NUL-terminated UTF-8 bytes at p and hands every output piece
// to the sink: sink.byte(c) for a copied byte or the fallback, sink.text(s)
// for a replacement string.
template <typename Sink>
void transliterate_bytes(const char* p, Sink& sink) {
  if (!p) return;
  int code_point = 0;
  while ((p = utf8_extract_glyph(p, &code_point)) != nullptr && code_point != 0) {
    if (is_copied(code_point)) {
      sink.byte(static_cast<char>(code_point));
      continue;
    }
    const char* replacement = utf8_ascii_replacement(code_point);
    if (replacement)
      sink.text(replacement);
    else
      sink.byte('.');
  }
}

// The same for the UTF-8 form of a toolkit string. The temporary bytes live
// until the end of the call; a failed conversion gives no data, which counts
// as an empty input.
template <typename Sink>
void transliterate(const wxString& input, Sink& sink) {
  wxMBConvUTF8 converter;
  wxScopedCharBuffer utf8 = input.mb_str(converter);
  transliterate_bytes(utf8.data(), sink);
}

struct string_sink {
  wxString& out;
  void byte(char c) { out += wxUniChar(static_cast<unsigned char>(c)); }
  void text(const char* s) { out += wxString::FromAscii(s); }
};

struct buffer_sink {
  Buffer& out;
  void byte(char c) { out.append_char(c); }
  void text(const char* s) { out.append(s); }
};

}  // namespace

void wx_utf8_buffer_print(const wxString& input, wxString& out) {
  string_sink sink{out};
  transliterate(input, sink);
}

void utf8_buffer_print(const char* utf8, Buffer& out) {
  buffer_sink sink{out};
  transliterate_bytes(utf8, sink);
}

void wx_utf8_buffer_print(const wxString& input, Buffer& out) {
  buffer_sink sink{out};
  transliterate(input, sink);
}

wxString wx_utf8_buffer_print(const wxString& input) {
  wxString out;
  wx_utf8_buffer_print(input, out);
  return out;
}
