// The streaming writer of the program's small XML subset: a fixed header
// line, nested elements indented by two spaces, escaped text, empty elements
// and raw bytes as hexadecimal CDATA. It keeps a stack of the open element
// names, so closing needs no name and a wrong close is reported.
//
// Nothing here stops the output: misuse (null names, closing more than was
// opened, closing the wrong element) is reported through library_code_notify
// (module code 6) and every call still prints something predictable. The
// writer holds no buffer; each escaped byte is one call of the print
// operation, so buffering is the sink's business.
//
// One thread at a time per writer.
#ifndef VANDREL_XML_XML_WRITER_H
#define VANDREL_XML_XML_WRITER_H

#include <cstdio>

// One open element, shared by the writer and the reader. The name is a
// NUL-terminated copy cut to 999 characters.
struct xml_tag_stack_entry {
  enum { name_size = 1000 };
  char name[name_size];       // the element name (at most 999 characters)
  xml_tag_stack_entry* next;  // the entry below; null at the bottom
};

// Pushes a new entry holding name (cut to 999 characters) on *stack.
void xml_tag_stack_push(xml_tag_stack_entry** stack, const char* name);
// Frees every entry of *stack; *stack becomes null.
void xml_tag_stack_free(xml_tag_stack_entry** stack);

class zarn_xml_writer {
 public:
  zarn_xml_writer();
  // Frees every remaining stack entry; prints no closing tags.
  virtual ~zarn_xml_writer();
  zarn_xml_writer(const zarn_xml_writer&) = delete;
  zarn_xml_writer& operator=(const zarn_xml_writer&) = delete;

  // Writes text to the sink: the number of characters written, or a
  // negative value on error.
  virtual int internal_print_function(const char* text) = 0;

  // Prints the line <?xml version="1.0" encoding="ISO-8859-1"?> and a line
  // feed; returns the print result (0 or less means nothing was written).
  int print_standard_header();
  // Prints "\n".
  void print_blank_line();
  // Prints indent_level times two spaces.
  void print_indent();
  // Opens an element: indentation, "<", the escaped name, " " and the
  // attribute text (printed as given) when not null, then ">" and a line
  // feed when newline is non-zero. A null name is reported and prints
  // nothing.
  void start_tag(const char* name, int newline, const char* attributes = nullptr);
  // Prints the escaped text; a null text is reported and prints nothing.
  void write_string(const char* text);
  // Closes the innermost open element under its own name ("</name>\n"),
  // indented when indent is non-zero and the new depth is above 0. A
  // non-null expected name that differs is reported; the stack's name is
  // printed all the same. With nothing open: reported, and
  // "</_BOGUS_ENDING_TAG_>\n" is printed. The depth always drops by one.
  void end_tag(const char* expected, int indent);
  // An empty element "<name attributes />\n" at the current indentation;
  // the stack and the depth are unchanged.
  void write_isolated_tag(const char* name, const char* attributes = nullptr);
  // "<![CDATA[\n", the bytes as lower-case hexadecimal, 32 bytes (64
  // digits) a line, then "]]>\n"; no indentation. A length of 0 or less
  // (or null data) gives the two marker lines alone.
  void write_cdata(const void* data, int length);

  int indent_level;             // open elements; each step is two spaces
  xml_tag_stack_entry* tag_stack;  // most recently opened first; null when empty

 private:
  void print_escaped(const char* text);
};

// A writer on a C stream that the caller owns and closes.
class zarn_xml_file_writer : public zarn_xml_writer {
 public:
  // A null stream is reported and kept; prints to it then fail with -1.
  explicit zarn_xml_file_writer(FILE* file);
  int internal_print_function(const char* text) override;

  FILE* file;  // the output stream; not owned
};

#endif
