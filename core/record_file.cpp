// Line, token, number-row and tagged-record readers and writers.
#include "core/record_file.h"

#include <cstdlib>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/core_alloc.h"
#include "core/words.h"

static_assert(sizeof(extra_desc) == 48, "extra_desc records are 48 bytes");

zarn_memory_pool<extra_desc> extra_desc_struct_pool("struct extra_desc", 65536);

namespace {
const int tag_capacity = 16384;
const int header_line_capacity = 2048;

void report_overflow(const char* reader, const char* text) {
  Buffer message;
  message.append("Warning in ");
  message.append(reader);
  message.append("(), string overflow.  String was:");
  library_code_notify(message.text(), 2, 1);
  library_code_notify(text, 2, 1);
}

// Output of one reader: stores bytes while there is room and drops the
// rest, always leaving room for the terminating NUL.
class item_output {
 public:
  item_output(char* out, int size) : out_(out), limit_(size - 1), stored_(0) {}
  // Stores c when there is room; returns false once the limit is reached.
  bool put(int c) {
    if (stored_ < limit_) out_[stored_++] = static_cast<char>(c);
    return stored_ < limit_;
  }
  bool full() const { return stored_ >= limit_; }
  // Terminates the text; the reader's result (bytes stored + 1).
  int finish() {
    out_[stored_] = '\0';
    return stored_ + 1;
  }
  // finish(), reporting the text as an overflow of `reader` when it filled
  // the output.
  int finish_reporting_overflow(const char* reader) {
    int result = finish();
    if (full()) report_overflow(reader, out_);
    return result;
  }
  int empty_result() {
    out_[0] = '\0';
    return 0;
  }

 private:
  char* out_;
  int limit_;
  int stored_;
};

bool usable_reader_arguments(FILE* f, const char* out, int size, const char* reader) {
  if (f && out && size >= 1) return true;
  Buffer message;
  message.append("Error in ");
  message.append(reader);
  message.append("(), null stream or output, or size below 1.");
  library_code_notify(message.text(), 4, 1);
  return false;
}

// Skips to the byte after the next '#'; false at end of file.
bool skip_to_pound(FILE* f) {
  for (int c; (c = getc(f)) != EOF;) {
    if (c == '#') return true;
  }
  return false;
}

// The rest of the line into out (ends at line feed, carriage return or end
// of file); the excess of a long line is dropped.
int read_rest_of_line(FILE* f, item_output& out) {
  for (int c; (c = getc(f)) != EOF && c != '\n' && c != '\r';) out.put(c);
  return out.finish();
}

void append_to_list(extra_desc** head, extra_desc** tail, extra_desc* record) {
  if (*tail) {
    (*tail)->next = record;
  } else {
    *head = record;
  }
  *tail = record;
}

void replace_string(char** field, const char* text) {
  zarn_string_free(field);
  *field = zarn_string_dup(text);
}

// The last tag of a record as written, and whether a record whose first tag
// is `first` opens a new record after a record that ended with `previous`.
char last_written_tag(const extra_desc* r) {
  return r->l_string ? 'L' : r->s_string ? 'S' : r->a_string ? 'A' : 'E';
}
bool opens_record(char first, char previous) {
  switch (first) {
    case 'A': return previous != 'E';
    case 'S': return previous == 0 || previous == 'S' || previous == 'L';
    case 'L': return previous == 0 || previous == 'L';
    default: return true;
  }
}

// The start of a list reader: checks the arguments, frees the old list and
// allocates the reader's work space (released by the caller with free).
// Null on failure, reported.
char* start_list_read(FILE* f, extra_desc** list, size_t bytes, const char* reader) {
  Buffer message;
  message.append("Error in ");
  message.append(reader);
  if (!f || !list) {
    message.append("(), null stream or list.");
    library_code_notify(message.text(), 4, 1);
    return nullptr;
  }
  free_string_list(list);
  char* space = static_cast<char*>(std::malloc(bytes));
  if (!space) {
    message.append("(), unable to allocate read buffers.");
    library_code_notify(message.text(), 1, 1);
  }
  return space;
}

template <typename Block, typename Value>
int read_block(FILE* f, Block* block, const char* format, const char* eof_message) {
  int n = 0;
  if (!f || !block) {
    library_code_notify("Error in fget_block(), null stream or block.", 4, 1);
  } else {
    while (n < 12) {
      int c = getc(f);
      if (c == EOF) {
        library_code_notify(eof_message, 2, 1);
        break;
      }
      if (c == '\n' || c == '\r') break;
      ungetc(c, f);
      Value v;
      int r = std::fscanf(f, format, &v);
      if (r == EOF) {
        library_code_notify(eof_message, 2, 1);
        break;
      }
      if (r != 1) break;
      block->values[n++] = v;
    }
    if (n == 12) {
      for (int c; (c = getc(f)) != EOF && c != '\n' && c != '\0';) {
      }
    }
  }
  if (block) {
    for (int i = n; i < 12; ++i) block->values[i] = 0;
  }
  return n;
}

template <typename Value>
void write_array(FILE* f, const char* prefix, const Value* values, int n) {
  if (!f || (!values && n > 0)) {
    library_code_notify("Error in file_array_write(), null stream or values.", 4, 1);
    return;
  }
  if (!prefix) prefix = "(null)";
  for (int row = 0; static_cast<long long>(row) * 10 < n; ++row) {
    std::fprintf(f, "%s%d", prefix, row);
    int end = (n - row * 10 > 10) ? row * 10 + 10 : n;
    for (int i = row * 10; i < end; ++i) std::fprintf(f, " %d", static_cast<int>(values[i]));
    std::fputc('\n', f);
  }
  std::fputc('\n', f);
}

template <typename Value>
int read_array_row(FILE* f, const char* row_text, Value* values, int n) {
  if (!f || !row_text || !values) {
    library_code_notify("Error in file_array_read(), null stream, row text or values.", 4, 1);
    return 0;
  }
  long long row = std::atoi(row_text);
  fblock block;
  fget_block(f, &block);
  if (row < 0 || row * 10 >= n) return 0;
  long long count = n - row * 10;
  if (count > 10) count = 10;
  for (long long i = 0; i < count; ++i) values[row * 10 + i] = static_cast<Value>(block.values[i]);
  return 1;
}
// The bytes that end a line for fget_line and its block reader.
bool is_line_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }
}  // namespace

int fget_line(FILE* f, char* out, int size) {
  if (!usable_reader_arguments(f, out, size, "fget_line")) return 0;
  item_output text(out, size);
  // A stream belongs to one thread at a time: the per-byte reads skip the
  // stream lock (a 200 000-line manifest loads about 15% faster).
  int c = getc_unlocked(f);
  if (c == EOF) return text.empty_result();
  for (; c != EOF && !is_line_end(static_cast<char>(c)); c = getc_unlocked(f)) text.put(c);
  return text.finish_reporting_overflow("fget_line");
}

fget_line_block_reader::fget_line_block_reader(FILE* f, int size, int block_size)
    : f_(f), size_(size), block_size_(block_size > 0 ? block_size : 1), data_(nullptr),
      begin_(0), scanned_(0), end_(0), at_end_(0), state_(collecting) {
  if (f_ && size_ >= 1) {
    size_t bytes = static_cast<size_t>(size_) + static_cast<size_t>(block_size_);
    data_ = static_cast<char*>(zarn_core_malloc(bytes));
    if (!data_) zarn_core_fatal_allocation("Error in fget_line_block_reader, out of memory.");
  }
}

fget_line_block_reader::~fget_line_block_reader() { std::free(data_); }

// Hands out the line of `length` bytes at data_[start], cut to size_ - 1
// bytes; the byte after the kept text (the line's end, a dropped byte or
// the spare byte after the data) becomes its NUL.
int fget_line_block_reader::deliver(int start, int length) {
  int kept = length < size_ - 1 ? length : size_ - 1;
  data_[start + kept] = '\0';
  if (kept == size_ - 1) report_overflow("fget_line", data_ + start);
  return kept + 1;
}

int fget_line_block_reader::next(const char** line) {
  static const char empty[] = "";
  *line = empty;
  if (!data_) {
    usable_reader_arguments(f_, "", size_, "fget_line");
    return 0;
  }
  for (;;) {
    // Look for the end of the current line among the bytes read.
    int p = scanned_;
    while (p < end_ && !is_line_end(data_[p])) p++;
    if (p < end_) {
      int result;
      if (state_ == dropping) {
        state_ = collecting;
        result = deliver(0, size_ - 1);
        *line = data_;
      } else {
        result = deliver(begin_, p - begin_);
        *line = data_ + begin_;
      }
      begin_ = scanned_ = p + 1;
      return result;
    }
    scanned_ = p;
    if (state_ == dropping) {
      begin_ = scanned_ = end_ = size_;  // drop what was read; keep the kept text
    } else if (end_ > begin_ && end_ - begin_ >= size_ - 1) {
      // The line fills the capacity: keep its start, drop the rest.
      std::memmove(data_, data_ + begin_, static_cast<size_t>(size_ - 1));
      state_ = dropping;
      begin_ = scanned_ = end_ = size_;
    }
    if (at_end_) {
      if (state_ == dropping) {
        state_ = collecting;
        *line = data_;
        return deliver(0, size_ - 1);
      }
      if (begin_ == end_) return 0;
      int result = deliver(begin_, end_ - begin_);
      *line = data_ + begin_;
      begin_ = scanned_ = end_;
      return result;
    }
    if (state_ == collecting) {
      // Carry the start of the line (fewer than size_ - 1 bytes) to the front.
      int carried = end_ - begin_;
      std::memmove(data_, data_ + begin_, static_cast<size_t>(carried));
      scanned_ -= begin_;
      begin_ = 0;
      end_ = carried;
    }
    size_t got = std::fread(data_ + end_, 1, static_cast<size_t>(block_size_), f_);
    if (got == 0) at_end_ = 1;
    end_ += static_cast<int>(got);
  }
}

int fget_tag(FILE* f, char* out, int size) {
  if (!usable_reader_arguments(f, out, size, "fget_tag")) return 0;
  item_output text(out, size);
  if (!skip_to_pound(f)) return text.empty_result();
  for (int c; (c = getc(f)) != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r';) text.put(c);
  return text.finish_reporting_overflow("fget_tag");
}

int fget_long(FILE* f, char* out, int size) {
  if (!usable_reader_arguments(f, out, size, "fget_long")) return 0;
  item_output text(out, size);
  int c = getc(f);
  if (c == EOF) return text.empty_result();
  for (; c != EOF; c = getc(f)) {
    if (c == ';' || c == '\0') {
      getc(f);
      break;
    }
    text.put(c);
  }
  return text.finish_reporting_overflow("fget_long");
}

int fget_tilde_string(FILE* f, char* out) {
  if (!usable_reader_arguments(f, out, 1, "fget_tilde_string")) return 0;
  item_output text(out, FGET_TILDE_STRING_MAX + 1);
  int c = getc(f);
  if (c == EOF) return text.empty_result();
  for (; c != EOF; c = getc(f)) {
    if (c == '~') {
      int d = getc(f);
      // "~~" and "~" before a capital are text; anything else ends it.
      if (d != '~' && !(d >= 'A' && d <= 'Z')) break;
      if (!text.put(c) || !text.put(d)) break;
    } else if (!text.put(c)) {
      break;
    }
  }
  return text.finish();
}

int fget_semi_string(FILE* f, char* out) {
  if (!usable_reader_arguments(f, out, 1, "fget_semi_string")) return 0;
  item_output text(out, FGET_SEMI_STRING_MAX + 1);
  if (getc(f) == EOF) return text.empty_result();
  for (int c; (c = getc(f)) != EOF;) {
    if (c == ';') {
      getc(f);
      break;
    }
    text.put(c);
  }
  return text.finish();
}

int fget_pound_string(FILE* f, char* out) {
  if (!usable_reader_arguments(f, out, 1, "fget_pound_string")) return 0;
  item_output text(out, FGET_POUND_STRING_SIZE);
  if (!skip_to_pound(f)) return text.empty_result();
  return read_rest_of_line(f, text);
}

int file_header_cmp(const char* text, const char* header) {
  if (!text || !header) return 0;
  return std::strncmp(text, header, std::strlen(header)) == 0 ? 1 : 0;
}

int file_header_cmp(FILE* f, const char* header) {
  if (!f || !header) return 0;
  char line[header_line_capacity];
  if (!fget_line(f, line, header_line_capacity)) return 0;
  return file_header_cmp(line, header);
}

int fget_block(FILE* f, fblock* block) {
  return read_block<fblock, int>(f, block, "%20d", "Error in fget_block(), EOF encountered.");
}

int fget_dblock(FILE* f, dblock* block) {
  return read_block<dblock, double>(f, block, "%20lf", "Error in fget_dblock(), EOF encountered.");
}

void file_array_write(FILE* f, const char* prefix, const int* values, int n) {
  write_array(f, prefix, values, n);
}

void file_array_write(FILE* f, const char* prefix, const char* values, int n) {
  write_array(f, prefix, reinterpret_cast<const signed char*>(values), n);
}

int file_array_read(FILE* f, const char* row_text, int* values, int n) {
  return read_array_row(f, row_text, values, n);
}

int file_array_read(FILE* f, const char* row_text, char* values, int n) {
  return read_array_row(f, row_text, values, n);
}

extra_desc* get_extra_struct() {
  extra_desc* record = extra_desc_struct_pool.take();
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  return record;
}

void free_extra_struct(extra_desc* record) {
  if (!record) return;
  zarn_string_free(&record->s_string);
  zarn_string_free(&record->l_string);
  zarn_string_free(&record->a_string);
  extra_desc_struct_pool.give_back(record);
}

void free_string_list(extra_desc** list) {
  if (!list) return;
  extra_desc* record = *list;
  *list = nullptr;
  while (record) {
    extra_desc* next = record->next;
    free_extra_struct(record);
    record = next;
  }
}

extra_desc* copy_string_list(extra_desc** dest, const extra_desc* source) {
  if (!dest) return nullptr;
  // The copy is made before the old list is freed, so that a source that
  // is (part of) *dest stays readable.
  extra_desc* head = nullptr;
  extra_desc* tail = nullptr;
  for (const extra_desc* s = source; s; s = s->next) {
    extra_desc* r = get_extra_struct();
    r->number1 = s->number1;
    r->number2 = s->number2;
    r->number3 = s->number3;
    r->s_string = zarn_string_dup(s->s_string);
    r->l_string = zarn_string_dup(s->l_string);
    r->a_string = zarn_string_dup(s->a_string);
    append_to_list(&head, &tail, r);
  }
  free_string_list(dest);
  *dest = head;
  return head;
}

void add_extra_desc_to_list_tail(extra_desc** list, extra_desc* record) {
  if (!list) return;
  extra_desc** link = list;
  while (*link) link = &(*link)->next;
  *link = record;
}

void save_extra_list(FILE* f, const extra_desc* list) {
  if (!f) {
    library_code_notify("Error in save_extra_list(), null stream.", 4, 1);
    return;
  }
  char previous = 0;
  for (const extra_desc* r = list; r; r = r->next) {
    bool has_strings = r->a_string || r->s_string || r->l_string;
    char first = r->a_string ? 'A' : r->s_string ? 'S' : r->l_string ? 'L' : 'E';
    // A record without its E line must still open a record of its own when
    // read back; otherwise its strings would join the record before it.
    if (!has_strings || r->number1 || r->number2 || r->number3 || !opens_record(first, previous)) {
      std::fprintf(f, "#E %d %d %d\n", r->number1, r->number2, r->number3);
    }
    if (r->a_string) std::fprintf(f, "#A %s\n", r->a_string);
    if (r->s_string) std::fprintf(f, "#S %s\n", r->s_string);
    if (r->l_string) std::fprintf(f, "#L %s;\n", r->l_string);
    previous = last_written_tag(r);
  }
  std::fputs("#end\n", f);
}

int fget_extra_list(FILE* f, extra_desc** list) {
  char* tag = start_list_read(f, list, 2 * tag_capacity, "fget_extra_list");
  if (!tag) return 0;
  char* line = tag + tag_capacity;
  int count = 0;
  extra_desc* tail = nullptr;
  extra_desc* current = nullptr;
  char previous = 0;
  auto open_record = [&]() {
    current = get_extra_struct();
    append_to_list(list, &tail, current);
    ++count;
  };
  for (int more = fget_tag(f, tag, tag_capacity); more && !wordcmp(tag, "end");
       more = fget_tag(f, tag, tag_capacity)) {
    switch (tag[0]) {
      case 'E': {
        open_record();
        fblock block;
        fget_block(f, &block);
        current->number1 = block.values[0];
        current->number2 = block.values[1];
        current->number3 = block.values[2];
        break;
      }
      case 'A':
        if (!current || previous != 'E') open_record();
        fget_line(f, line, tag_capacity);
        replace_string(&current->a_string, line);
        break;
      case 'S':
        if (!current || previous == 'S' || previous == 'L') open_record();
        fget_line(f, line, tag_capacity);
        replace_string(&current->s_string, line);
        break;
      case 'L':
        if (!current || previous == 'L') open_record();
        fget_long(f, line, tag_capacity);
        replace_string(&current->l_string, line);
        break;
      default: {
        Buffer message;
        message.append("Error in fget_extra_list(), invalid tag '");
        message.append(tag);
        message.append("' found.");
        library_code_notify(message.text(), 2, 1);
        post_file_load_anomaly();
        std::free(tag);
        return count;
      }
    }
    previous = tag[0];
  }
  std::free(tag);
  return count;
}

int fget_user_entered_string_list(FILE* f, extra_desc** list) {
  char* line =
      start_list_read(f, list, FGET_POUND_STRING_SIZE + FGET_TILDE_STRING_MAX + 1, "fget_user_entered_string_list");
  if (!line) return 0;
  char* text = line + FGET_POUND_STRING_SIZE;
  int count = 0;
  extra_desc* tail = nullptr;
  while (fget_pound_string(f, line) && !wordcmp(line, "END")) {
    extra_desc* r = get_extra_struct();
    r->s_string = zarn_string_dup(line);
    fget_tilde_string(f, text);
    r->l_string = zarn_string_dup(text);
    append_to_list(list, &tail, r);
    ++count;
  }
  std::free(line);
  return count;
}
