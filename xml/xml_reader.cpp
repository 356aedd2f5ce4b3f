// The XML subset pull reader.
#include "xml/xml_reader.h"

#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "core/words.h"

namespace {
// Reads a small subset of XML as a stream, one character at a time from
// internal_get_character_function(), where a negative value means the end of input. read_tag()
// pushes an opened tag on tag_stack; read_data(), skip_data() or a closing tag met by read_tag()
// pops it, so a caller reads a tag before its content. read_block() consumes the bracket that ends
// a block, and the other methods rely on that position: after a tag the stream stands at the
// content, after text just behind the '<' of the next tag.
const int kXmlCode = 6;  // module code of the XML reports

const char kSkipChunkBracket[] = "Warning in zarn_xml_reader::skip_chunk(), got closing bracket?";

void report3(const char* a, const char* b, const char* c, int flags) {
  Buffer message;
  message.append(a);
  message.append(b);
  message.append(c);
  library_code_notify(message.text(), flags, kXmlCode);
}

// A destination of at least one byte; otherwise the matching misuse report.
bool usable_destination(const void* dest, int size, const char* null_report,
                        const char* small_report) {
  if (!dest) {
    library_code_notify(null_report, 4, kXmlCode);
    return false;
  }
  // One byte is the least that can hold the terminator read_block() writes even for an empty
  // block.
  if (size < 1) {
    library_code_notify(small_report, 4, kXmlCode);
    return false;
  }
  return true;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

zarn_xml_reader::zarn_xml_reader() : tag_stack(nullptr) {}

// Frees the entries of tags still open when reading stopped early.
zarn_xml_reader::~zarn_xml_reader() { xml_tag_stack_free(&tag_stack); }

// Decodes in place: each replacement is shorter than its source, so out never overtakes in. A
// single pass decodes one level, so "&amp;lt;" becomes "&lt;" and not "<".
void zarn_xml_reader::compact_string(char* text) {
  if (!text) return;
  char* out = text;
  const char* in = text;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
    } else if (std::strncmp(in, "&lt;", 4) == 0) {
      *out++ = '<';
      in += 4;
    } else if (std::strncmp(in, "&gt;", 4) == 0) {
      *out++ = '>';
      in += 4;
    } else if (std::strncmp(in, "&amp;", 5) == 0) {
      *out++ = '&';
      in += 5;
    } else {
      // An unknown sequence such as "&quot;" is reported and kept unchanged, starting with its
      // '&'.
      library_code_notify("Warning in zarn_xml_reader::compact_string(), unknown '&' conversion found?",
                          0x40, kXmlCode);
      *out++ = *in++;
    }
  }
  *out = '\0';
}

int zarn_xml_reader::read_block(char* dest, int size, int in_tag) {
  if (!usable_destination(dest, size, "Error in zarn_xml_reader::read_block(), NULL dest?",
                          "Error in zarn_xml_reader::read_block(), dest is too small?"))
    return 0;
  int stored = 0;
  int unprintable = 0;
  for (;;) {
    int c = internal_get_character_function();
    if (c < 0) {
      dest[stored] = '\0';
      library_code_notify(
          "Warning in zarn_xml_reader::read_block(), file corruption - got EOF before trailing bracket.",
          0x40, kXmlCode);
      return 0;
    }
    // Either bracket ends the block. The wrong kind is only reported, and the text so far is still
    // returned.
    if (c == '<' || c == '>') {
      if (in_tag && c == '<')
        library_code_notify("Warning in zarn_xml_reader::read_block(), got second open bracket?", 0x40,
                            kXmlCode);
      if (!in_tag && c == '>')
        library_code_notify("Warning in zarn_xml_reader::read_block(), got second closing bracket?",
                            0x40, kXmlCode);
      dest[stored] = '\0';
      // A control character, a line break or a byte above 126 among the stored characters makes
      // the block fail. The bracket has been consumed by then, and dest keeps the raw, undecoded
      // text.
      if (unprintable) return 0;
      // Decoding waits until the ending bracket is found, so an escaped "&lt;" in the text cannot
      // be taken for a real one.
      compact_string(dest);
      return 1;
    }
    // Characters that do not fit are read and dropped, which keeps the stream in step with the
    // brackets. With size 4, "abcdef>" stores "abc" and still returns 1.
    if (stored < size - 1) {
      dest[stored++] = static_cast<char>(c);
      if (c < 32 || c > 126) unprintable++;
    }
  }
}

// Consumes everything up to and including the next '<'. With a null report a stray '>' is passed
// over silently.
int zarn_xml_reader::skip_to_open_bracket(const char* closing_bracket_report) {
  for (;;) {
    int c = internal_get_character_function();
    if (c < 0) return 0;
    if (c == '<') return 1;
    if (c == '>' && closing_bracket_report)
      library_code_notify(closing_bracket_report, 0x40, kXmlCode);
  }
}

int zarn_xml_reader::read_tag(char* dest, int size) {
  if (!usable_destination(dest, size, "Error in zarn_xml_reader::read_tag(), NULL dest?",
                          "Error in zarn_xml_reader::read_tag(), dest is too small?"))
    return 0;
  if (!skip_to_open_bracket(nullptr)) return 0;
  if (!read_block(dest, size, 1)) return 0;
  // A closing tag pops the stack and also returns 0, so a loop over child elements ends at the
  // parent's closing tag. dest then holds the name with its leading slash, which tells this case
  // from the end of input.
  if (dest[0] == '/') {
    pop_stack_entry(dest);
    return 0;
  }
  xml_tag_stack_push(&tag_stack, dest);
  return 1;
}

void zarn_xml_reader::pop_stack_entry(const char* text) {
  if (!text) text = "";
  if (text[0] == '/') {
    text++;
  } else {
    report3("Warning in zarn_xml_reader::pop_stack_entry() - got bad closing tag '", text, "'?", 0x40);
  }
  const char* expected = tag_stack ? tag_stack->name : nullptr;
  // The comparison only decides whether to report. The top entry goes either way, so the depth
  // follows the number of closing tags even when names disagree. With an empty stack expected is
  // null, which is reported, and nothing is popped.
  if (!expected || std::strcmp(expected, text) != 0) {
    Buffer message;
    message.append("Warning in zarn_xml_reader::pop_stack_entry() - popped tag '");
    message.append(text);
    message.append("' did not match expected tag '");
    message.append(expected);  // a null name appends "(null)"
    message.append("'.");
    library_code_notify(message.text(), 0x40, kXmlCode);
  }
  if (tag_stack) {
    xml_tag_stack_entry* entry = tag_stack;
    // The next pointer is taken before the entry holding it is deleted.
    tag_stack = entry->next;
    delete entry;
  }
}

int zarn_xml_reader::read_data(char* dest, int size) {
  if (!usable_destination(dest, size, "Error in zarn_xml_reader::read_data(char[]), NULL dest?",
                          "Error in zarn_xml_reader::read_data(char[]), dest is too small?"))
    return 0;
  if (!read_block(dest, size, 0)) return 0;
  char closing[1000];
  // read_block() above consumed the '<' of the closing tag, so this starts at its slash. For
  // "<id>42</id>" after read_tag(), the first block is "42" and this one "/id". A failure here
  // still leaves closing terminated, and the data already read counts as success.
  read_block(closing, sizeof closing, 1);
  pop_stack_entry(closing);
  return 1;
}

int zarn_xml_reader::read_data(int* dest) {
  if (!dest) {
    library_code_notify("Error in zarn_xml_reader::read_data(int), NULL dest?", 4, kXmlCode);
    return 0;
  }
  char text[100];
  if (!read_block(text, sizeof text, 0)) return 0;
  int result = 1;
  if (!is_int(text, dest)) {
    report3("Warning in zarn_xml_reader::read_data(int) - got non-number'", text, "'.", 0x40);
    // A non-number sets only the result. The closing tag is still read and popped below, so the
    // caller can go on with the next element.
    result = 0;
  }
  char closing[100];
  read_block(closing, sizeof closing, 1);
  pop_stack_entry(closing);
  return result;
}

void zarn_xml_reader::skip_data() {
  if (!tag_stack) {
    library_code_notify(
        "Error in zarn_xml_reader::skip_data() - you must read at least the opening tag before skipping data.",
        4, kXmlCode);
    return;
  }
  // The element is remembered by its stack entry, not its name, since a nested element may have
  // the same name. In "<a><a></a></a>" the first "</a>" pops the inner entry and the second one
  // ends the skip.
  const xml_tag_stack_entry* target = tag_stack;
  char block[1000];
  for (;;) {
    if (!skip_to_open_bracket(kSkipChunkBracket)) {
      library_code_notify("Warning in zarn_xml_reader::skip_data() - unable to read chunk?", 0x40,
                          kXmlCode);
      return;
    }
    if (!read_block(block, sizeof block, 1)) {
      library_code_notify("Warning in zarn_xml_reader::skip_data() - unable to read block?", 0x40,
                          kXmlCode);
      return;
    }
    size_t length = std::strlen(block);
    if (block[0] == '!') continue;  // a comment
    if (block[0] == '/') {
      // Compared before the pop, because pop_stack_entry() deletes the entry target points to.
      bool closes_target = tag_stack == target;
      pop_stack_entry(block);
      if (closes_target) return;
      continue;
    }
    // An empty element ("<name />") opens nothing to wait for.
    if (length > 0 && block[length - 1] == '/') continue;
    xml_tag_stack_push(&tag_stack, block);
  }
}

// Moves just past the next '<' and leaves tag_stack alone.
int zarn_xml_reader::skip_chunk() { return skip_to_open_bracket(kSkipChunkBracket); }

// Turns pairs of hex digits into bytes and returns how many were stored. The enclosing tag must
// have been read first, because skip_data() at the end needs it on the stack. 0 stands for a
// failure as well as for an empty section.
int zarn_xml_reader::read_cdata(void* dest, int size) {
  if (!usable_destination(dest, size, "Error in zarn_xml_reader::read_cdata(), NULL dest?",
                          "Error in zarn_xml_reader::read_cdata(), dest is too small?"))
    return 0;
  if (!skip_to_open_bracket(nullptr)) return 0;
  static const char kHeader[] = "![CDATA[";
  // sizeof counts the terminator, so header has 9 bytes: 8 characters to read and the closing zero
  // that strcmp needs.
  char header[sizeof kHeader];
  for (size_t i = 0; i < sizeof kHeader - 1; i++) {
    int c = internal_get_character_function();
    if (c < 0) return 0;
    header[i] = static_cast<char>(c);
  }
  header[sizeof kHeader - 1] = '\0';
  if (std::strcmp(header, kHeader) != 0) {
    library_code_notify("Warning in zarn_xml_reader::read_cdata(), did not get ![CDATA[ header.", 0x40,
                        kXmlCode);
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(dest);
  int stored = 0;
  int high = -1;  // the first digit of a pair, or -1 between pairs
  while (stored < size) {
    int c = internal_get_character_function();
    if (c < 0) return 0;
    if (c == '<' || c == '>') break;
    int digit = hex_value(c);
    // Characters that are not hex digits, such as line breaks and the "]]" before the final '>',
    // are skipped, even between the two digits of a pair.
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      // "41" gives 4 * 16 + 1 = 65. A single digit left over at the end stores nothing.
      out[stored++] = static_cast<unsigned char>(high * 16 + digit);
      high = -1;
    }
  }
  // Reads on through the enclosing element's closing tag and pops it, also when dest filled up
  // before the data ended.
  skip_data();
  return stored;
}

int zarn_xml_reader::check_xml_header_string(const char* line) {
  static const char kPrefix[] = "Warning in zarn_xml_reader::check_xml_header_string(), ";
  // Returns 0 after reporting, so each check can leave the method in one statement.
  auto fail = [](const char* what) {
    report3(kPrefix, what, "", 0x80);
    return 0;
  };
  if (!wordcmp(line, "<?xml")) return fail("missing opening '<?xml' tag.");

  // The two attributes, each checked the same way: name, "=", a quoted value.
  struct attribute {
    const char* name;
    const char* no_value;
    const char* no_open_quote;
    const char* no_close_quote;
    bool seen;
  } attributes[2] = {
      {"version", "'version' tag found, but no version.",
       "'version' tag found, but no opening version quote.",
       "'version' tag found, but no closing version quote.", false},
      {"encoding", "'encoding' tag found, but no encoding.",
       "'encoding' tag found, but no opening encoding quote.",
       "'encoding' tag found, but no closing encoding quote.", false},
  };

  // Starts at the word after "<?xml". The loop ends at "?>" or at the end of the line, so a
  // missing "?>" is not reported.
  const char* p = next_arg(line);
  while (p && *p && !(p[0] == '?' && p[1] == '>')) {
    attribute* found = nullptr;
    for (attribute& a : attributes)
      if (std::strncmp(p, a.name, std::strlen(a.name)) == 0) found = &a;
    if (!found) return fail("unknown tag found.");
    // Only the name is stepped over, so spaces on either side of '=' are accepted.
    p += std::strlen(found->name);
    while (*p == ' ') p++;
    if (*p != '=') return fail(found->no_value);
    p++;
    while (*p == ' ') p++;
    if (*p != '"') return fail(found->no_open_quote);
    // The search starts behind the opening quote. The value itself is not examined, so an empty
    // one passes too.
    const char* close = std::strchr(p + 1, '"');
    if (!close) return fail(found->no_close_quote);
    p = close + 1;
    while (*p == ' ') p++;
    found->seen = true;
  }
  bool version = attributes[0].seen, encoding = attributes[1].seen;
  // Both attributes are required, in either order; a repeated one just sets its flag again.
  if (version && encoding) return 1;
  if (!version && !encoding) return fail("didn't get either version or encoding.");
  return fail(version ? "didn't get encoding." : "didn't get version.");
}

// A null handle is reported but leaves a usable object whose reads all signal the end of input.
zarn_xml_file_reader::zarn_xml_file_reader(FILE* f) : file(f) {
  if (!file)
    library_code_notify("Error in zarn_xml_file_reader::zarn_xml_file_reader(), NULL file handle.", 1,
                        kXmlCode);
}

int zarn_xml_file_reader::internal_get_character_function() {
  if (!file) return -1;
  // fgetc() returns a byte as 0 to 255 and EOF as a negative number, so a byte of 255 is not
  // mistaken for the end.
  return std::fgetc(file);
}
