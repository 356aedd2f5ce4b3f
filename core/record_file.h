// Reading and writing the system's line-oriented text files through C FILE
// streams: line and token readers with caller-supplied capacities, rows of
// numbers, arrays written ten values per row, and lists of tagged records
// (extra_desc) saved with "#" tags.
//
// Reader results: 0 when the end of file came before anything was read,
// otherwise the number of bytes stored plus 1 (an empty line gives 1).
// Readers never fail on malformed text; they stop at their bounds. An item
// that fills a reader's capacity is reported (flags 2, code 1) with the text
// kept; the rest of the item is read and dropped. Outputs are always
// NUL-terminated. A null stream or output, or a size below 1, is reported as
// misuse (flags 4) and gives 0 without reading.
#ifndef VANDREL_CORE_RECORD_FILE_H
#define VANDREL_CORE_RECORD_FILE_H

#include <cstdint>
#include <cstdio>

#include "core/pool.h"

// A row of numbers read by fget_block / fget_dblock.
struct fblock {
  int32_t values[12];
};
struct dblock {
  double values[12];
};

// One record of a tagged record list. Records come from
// extra_desc_struct_pool; the strings are owned heap copies (may be null).
struct extra_desc {
  int32_t number1;   // first number of the "#E" line
  int32_t number2;   // second number
  int32_t number3;   // third number
  char* s_string;    // the "#S" line
  char* l_string;    // the "#L" text (ends at ";", may span lines)
  char* a_string;    // the "#A" line
  extra_desc* next;  // next record of the list
};

// The pool of extra_desc records ("struct extra_desc", 65536-byte chunks).
extern zarn_memory_pool<extra_desc> extra_desc_struct_pool;

// Maximum stored bytes of fget_tilde_string and fget_semi_string; their
// output arrays need one byte more.
enum { FGET_TILDE_STRING_MAX = 3990, FGET_SEMI_STRING_MAX = 3999, FGET_POUND_STRING_SIZE = 16384 };

// One line, ending at line feed, carriage return, NUL or end of file (the
// ending byte is consumed, not stored). At most size - 1 bytes are kept.
// Reads without the stream's lock: no other thread may use f meanwhile.
int fget_line(FILE* f, char* out, int size);
// Reads lines by fget_line's rules (same ends, same capacity, same overflow
// report, same results) from a stream in large blocks instead of byte by
// byte, for long line-based files such as the local manifest. Each line is
// handed out in place, not copied. The reader takes the stream from its
// current position and reads ahead: once it is used, only the reader may
// read the stream. The stream stays the caller's to close.
//
// Worked example with size 4: the bytes "ab\r\ncdefg" give "ab" (3), ""
// (1, the line feed after the carriage return), "cde" (4, reported as an
// overflow; "fg" is dropped), then 0.
class fget_line_block_reader {
 public:
  static constexpr int default_block_size = 128 * 1024;
  // size is fget_line's capacity (at least 1); block_size the bytes asked
  // of the stream per read (at least 1; tests use tiny blocks to put line
  // ends at every block boundary).
  fget_line_block_reader(FILE* f, int size, int block_size = default_block_size);
  ~fget_line_block_reader();
  fget_line_block_reader(const fget_line_block_reader&) = delete;
  fget_line_block_reader& operator=(const fget_line_block_reader&) = delete;

  // The next line: *line points at its NUL-terminated text, valid until the
  // next call or the reader's destruction. Returns fget_line's result: 0 at
  // the end of the stream (*line then ""), else the bytes kept plus 1. A
  // reader built with a null stream or a size below 1 reports that as
  // misuse (as fget_line does) and gives 0.
  int next(const char** line);

 private:
  enum read_state {
    collecting,  // looking for the end of the line that starts at begin_
    dropping     // the line filled the capacity; its first size - 1 bytes
                 // wait at data_[0] while the rest, up to its end, is dropped
  };
  int deliver(int start, int length);

  FILE* f_;            // the stream, read only through fread
  int size_;           // fget_line's capacity: size_ - 1 bytes are kept
  int block_size_;     // bytes asked per fread
  char* data_;         // size_ + block_size_ bytes: carried line, block, NUL
  int begin_;          // start of the current line in data_
  int scanned_;        // bytes before this offset hold no line end
  int end_;            // bytes read into data_ so far
  int at_end_;         // 1 once fread gave nothing more
  read_state state_;   // see read_state
};

// Skips to the next "#", then one word ending at space, tab, line feed,
// carriage return or end of file.
int fget_tag(FILE* f, char* out, int size);
// Text up to ";" or NUL (that byte and the one after it are consumed) or end
// of file; may span lines.
int fget_long(FILE* f, char* out, int size);
// Text up to a terminating "~": "~~" and "~" before a capital letter are
// kept as text; "~" and the byte after it end the text. At most 3990 bytes
// (out needs 3991).
int fget_tilde_string(FILE* f, char* out);
// Drops one byte, then text up to ";" or end of file, then drops one more
// byte. At most 3999 bytes (out needs 4000); the rest up to ";" is dropped.
int fget_semi_string(FILE* f, char* out);
// Skips to the next "#", then the rest of that line (ending at line feed,
// carriage return or end of file). out must hold 16384 bytes; at most 16383
// are kept and the rest of the line is dropped.
int fget_pound_string(FILE* f, char* out);

// 1 when text begins with header (both non-null), else 0.
int file_header_cmp(const char* text, const char* header);
// Reads the next line (at most 2047 bytes, like fget_line) and compares it.
int file_header_cmp(FILE* f, const char* header);

// Up to 12 numbers from the current line; unfilled slots are 0. Returns how
// many were read. End of file is reported (flags 2, code 1).
int fget_block(FILE* f, fblock* block);
int fget_dblock(FILE* f, dblock* block);

// Writes n values in rows of ten: "<prefix><row>" then " <value>" each, a
// line feed per row, and an empty line after the last row.
void file_array_write(FILE* f, const char* prefix, const int* values, int n);
void file_array_write(FILE* f, const char* prefix, const char* values, int n);
// Reads the rest of one row (row number atoi(row_text), the text after the
// prefix) into values[row * 10 ...]; returns 1, or 0 when the row lies
// outside the n values (the line is read all the same).
int file_array_read(FILE* f, const char* row_text, int* values, int n);
int file_array_read(FILE* f, const char* row_text, char* values, int n);

// A zeroed record from the pool.
extra_desc* get_extra_struct();
// Frees the record's strings and returns it to the pool; null does nothing.
void free_extra_struct(extra_desc* record);
// Frees every record of *list; *list becomes null.
void free_string_list(extra_desc** list);
// Frees *dest, then makes it a deep copy of source (numbers and strings, in
// order). Returns the new head.
extra_desc* copy_string_list(extra_desc** dest, const extra_desc* source);
// Appends record at the end of *list (record->next is left as it is); a null
// list pointer does nothing.
void add_extra_desc_to_list_tail(extra_desc** list, extra_desc* record);

// Writes a tagged record list: per record "#E n1 n2 n3" (when it has no
// strings or a non-zero number), "#A ...", "#S ...", "#L ...;", and "#end"
// after the last.
void save_extra_list(FILE* f, const extra_desc* list);
// Frees *list and reads a tagged record list into it. Returns the number of
// records read; stops at "#end", end of file, or an invalid tag (reported).
int fget_extra_list(FILE* f, extra_desc** list);
// Frees *list and reads "#keyword" lines, each followed by a "~"-terminated
// text, up to a line whose first word is END or end of file. Each becomes
// a record: S string the line, L string the text. Returns the count.
int fget_user_entered_string_list(FILE* f, extra_desc** list);

#endif
