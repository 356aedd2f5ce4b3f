// fuzz-deps: xml core client
// The XML reader over arbitrary input, driven the way a configuration loader
// drives it: read_tag, then read_data (text or integer), read_cdata,
// skip_data or a descent, chosen by the first input byte and the depth.
// Destination sizes vary so that cutting is exercised. The first line also
// goes through check_xml_header_string.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/debug_log.h"
#include "xml/xml_reader.h"

namespace {

class MemoryReader : public zarn_xml_reader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int internal_get_character_function() override {
    return pos_ < size_ ? data_[pos_++] : -1;
  }
  bool at_end() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  disable_library_code_notify();
  if (size < 1) return 0;
  unsigned seed = data[0];
  data++;
  size--;

  size_t line_end = 0;
  while (line_end < size && data[line_end] != '\n') line_end++;
  std::string first_line(reinterpret_cast<const char*>(data), line_end);
  zarn_xml_reader::check_xml_header_string(first_line.c_str());

  MemoryReader reader(data, size);
  char tag[1000];
  char text[64];
  unsigned char bytes[64];
  // Every round consumes input or ends; the bound is a safety net.
  for (size_t round = 0; round < size + 16 && !reader.at_end(); round++) {
    seed = seed * 1103515245u + 12345u;
    int tag_size = 1 + static_cast<int>((seed >> 8) % sizeof tag);
    if (!reader.read_tag(tag, tag_size)) continue;
    if (strlen(tag) >= static_cast<size_t>(tag_size)) abort();
    int text_size = 1 + static_cast<int>((seed >> 16) % sizeof text);
    int value = 0;
    switch ((seed >> 4) % 5) {
      case 0:
        if (reader.read_data(text, text_size) && strlen(text) >= static_cast<size_t>(text_size))
          abort();
        break;
      case 1:
        reader.read_data(&value);
        break;
      case 2:
        if (reader.read_cdata(bytes, text_size) > text_size) abort();
        break;
      case 3:
        reader.skip_data();
        break;
      default:  // descend into the element's children
        break;
    }
  }
  return 0;
}
