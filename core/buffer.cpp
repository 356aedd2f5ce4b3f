// Buffer copies: byte copies of the text up to its terminating NUL.
#include "core/buffer.h"

#include <cstring>

Buffer::Buffer(const Buffer& other) : length_(other.length_) {
  std::memcpy(text_, other.text_, (length_ < capacity ? length_ : capacity - 1) + 1);
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    length_ = other.length_;
    std::memcpy(text_, other.text_, (length_ < capacity ? length_ : capacity - 1) + 1);
  }
  return *this;
}
