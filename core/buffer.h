// Buffer: the fixed 6000-byte text buffer that carries every composed
// message, path, URL path and line. It never allocates and never fails.
//
// Capacity rule: the text holds at most 5999 characters and is always
// NUL-terminated. A string append that reaches the capacity leaves 5999
// characters and a length of 6000 ("full": no further appends take effect).
// Character appends stop at 5999 characters with length 5999. Truncation is
// silent. A null string appends the six characters "(null)".
//
// Worked example: a Buffer holding 5990 characters takes append("abcdefghij")
// as 5999 characters ending "...abcdefghi" with length 6000 (the 'j' is
// lost, the buffer is full); had it taken append_char() ten times instead,
// it would hold 5999 characters ending "...abcdefghi" with length 5999, and
// a later append("x") would still fill it (length 6000, 'x' lost).
//
// Not thread-safe; one thread at a time. Destruction writes "dead" into the
// text (length 4) so that a use after destruction shows that word.
#ifndef VANDREL_CORE_BUFFER_H
#define VANDREL_CORE_BUFFER_H

#include <cstdint>
#include <cstring>

class Buffer {
 public:
  enum { capacity = 6000 };

  Buffer() : length_(0) { text_[0] = '\0'; }
  ~Buffer() {
    // Volatile, so that the compiler keeps these stores to a dying object.
    volatile char* t = text_;
    t[0] = 'd';
    t[1] = 'e';
    t[2] = 'a';
    t[3] = 'd';
    t[4] = '\0';
    *static_cast<volatile int32_t*>(&length_) = 4;
  }
  // Copies keep the same text and length.
  Buffer(const Buffer& other);
  Buffer& operator=(const Buffer& other);

  // length = 0, empty text.
  void clear() {
    length_ = 0;
    text_[0] = '\0';
  }

  // Appends s byte by byte; a null s appends "(null)". See the capacity rule.
  void append(const char* s) {
    if (!s) s = "(null)";
    if (length_ >= capacity) return;
    int32_t n = length_;
    char* t = text_;
    for (;;) {
      char c = *s++;
      t[n] = c;
      if (c == '\0') break;
      if (++n == capacity) {
        t[capacity - 1] = '\0';
        break;
      }
    }
    length_ = n;
  }

  // Appends one byte while the length is at most 5998; otherwise nothing.
  void append_char(char c) {
    if (length_ <= capacity - 2) {
      text_[length_++] = c;
      text_[length_] = '\0';
    }
  }

  // The same as append_char for each of the n bytes at bytes, in one copy:
  // the bytes that fit below 5999 characters are kept, NULs included.
  void append_chars(const char* bytes, int n) {
    if (n <= 0 || length_ > capacity - 2) return;
    int room = capacity - 1 - length_;
    if (n > room) n = room;
    std::memcpy(text_ + length_, bytes, static_cast<size_t>(n));
    length_ += n;
    text_[length_] = '\0';
  }

  // Ends the text at byte n when n is below both the length and 5999; the
  // length becomes n. Otherwise nothing.
  void truncate(int n) {
    if (n >= 0 && n < length_ && n < capacity - 1) {
      text_[n] = '\0';
      length_ = n;
    }
  }

  // Number of bytes appended so far (0 to 6000; 6000 means full).
  int length() const { return length_; }
  // The NUL-terminated text; valid while the buffer lives and is unchanged.
  const char* text() const { return text_; }
  const char* c_str() const { return text_; }
  operator const char*() const { return text_; }

 private:
  char text_[capacity];  // the text, always NUL-terminated
  int32_t length_;       // bytes appended so far; 0 to 6000
};

#endif
