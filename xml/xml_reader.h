// The pull reader of the XML subset that zarn_xml_writer produces. It is
// not a general XML parser: it pulls one byte at a time through a virtual
// get-character operation, hands out one element name at a time, reads the
// text of simple elements as strings or integers, skips whole elements and
// decodes the writer's hexadecimal CDATA.
//
// Terms: a block is the text up to the next "<" or ">" (the bracket is
// consumed); a tag block is read after a "<" and runs to the closing ">".
//
// Like the writer it keeps a stack of open element names; closing tags that
// do not match are reported and pop the innermost entry anyway, so the depth
// follows the input's structure. Every problem is reported through
// library_code_notify (module code 6) and turned into a 0 result; nothing
// reads past the end of the input.
//
// Destinations are caller-owned arrays; a size n stores at most n - 1
// characters and a NUL. One thread at a time per reader.
#ifndef VANDREL_XML_XML_READER_H
#define VANDREL_XML_XML_READER_H

#include <cstdio>

#include "xml/xml_writer.h"

class zarn_xml_reader {
 public:
  zarn_xml_reader();
  // Frees every remaining stack entry.
  virtual ~zarn_xml_reader();
  zarn_xml_reader(const zarn_xml_reader&) = delete;
  zarn_xml_reader& operator=(const zarn_xml_reader&) = delete;

  // The next input byte as 0..255, or -1 at the end of the input.
  virtual int internal_get_character_function() = 0;

  // 1 when line (the file's first line) is an XML declaration "<?xml ...?>"
  // with both a version and an encoding attribute (values not examined);
  // 0 with a report otherwise.
  static int check_xml_header_string(const char* line);

  // Skips to the next "<" and reads the tag block. An opening tag is
  // stored in dest, pushed and gives 1. A closing tag is popped and gives 0
  // (this ends a loop over an element's children); so do the end of the
  // input and a bad block. The whole block is the name: attributes or a
  // trailing "/" are not separated from it.
  int read_tag(char* dest, int size);
  // Reads the element's text into dest and then its closing tag: 1 when
  // the text was clean (printable, decoded), even if it was cut to size - 1
  // characters. On 0 the closing tag is not read and the element stays
  // open (the text read so far stays in dest).
  int read_data(char* dest, int size);
  // Reads the element's text as an integer (is_int's rule, value as by
  // atoi) and then its closing tag: 1 when it was an integer; 0 otherwise,
  // *dest unchanged (the closing tag is still read for a non-number).
  int read_data(int* dest);
  // Decodes the writer's hexadecimal CDATA into dest (up to size bytes;
  // binary, no NUL) and skips the rest of the enclosing element, closing
  // tag included. Returns the number of bytes stored; 0 on a missing
  // CDATA header or at the end of the input.
  int read_cdata(void* dest, int size);
  // Skips the rest of the innermost open element, nested elements and the
  // closing tag included. With nothing open it reports a misuse.
  void skip_data();
  // Reads to the next "<": 1 when reached, 0 at the end of the input.
  int skip_chunk();
  // Reads one block into dest (see the terms above). 1 when it ended at a
  // bracket and holds only printable characters (then "&lt;", "&gt;" and
  // "&amp;" are decoded); 0 at the end of the input or when a stored
  // character lies outside 32..126 (the raw text stays in dest).
  int read_block(char* dest, int size, int in_tag);
  // Pops the innermost entry for the closing tag text ("/name"); reports a
  // text without "/", a name that differs and an empty stack.
  void pop_stack_entry(const char* text);
  // Decodes "&lt;", "&gt;" and "&amp;" in place; any other "&" stays, with
  // a report.
  static void compact_string(char* text);

  xml_tag_stack_entry* tag_stack;  // most recently opened first; null when empty

 private:
  // Reads bytes until "<": 1 there, 0 at the end of the input. Each ">" on
  // the way is reported with the given message (null: not reported).
  int skip_to_open_bracket(const char* closing_bracket_report);
};

// A reader on a C stream that the caller owns and closes.
class zarn_xml_file_reader : public zarn_xml_reader {
 public:
  // A null stream is reported and kept; it reads as an empty input.
  explicit zarn_xml_file_reader(FILE* file);
  int internal_get_character_function() override;

  FILE* file;  // the input stream; not owned
};

#endif
