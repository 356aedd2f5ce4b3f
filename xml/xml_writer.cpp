// The XML subset writer and the element stack it shares with the reader.
#include "xml/xml_writer.h"

#include <cstring>

#include "client/debug_log.h"

namespace {
const int kXmlCode = 6;  // module code of the XML reports
}

void xml_tag_stack_push(xml_tag_stack_entry** stack, const char* name) {
  xml_tag_stack_entry* entry = new xml_tag_stack_entry;
  // The copy stops at 999 characters and leaves no terminator when the name is that long or
  // longer, so the next line sets the last byte itself. A null name is stored as an empty one.
  std::strncpy(entry->name, name ? name : "", xml_tag_stack_entry::name_size - 1);
  entry->name[xml_tag_stack_entry::name_size - 1] = '\0';
  entry->next = *stack;
  *stack = entry;
}

void xml_tag_stack_free(xml_tag_stack_entry** stack) {
  while (*stack) {
    xml_tag_stack_entry* entry = *stack;
    *stack = entry->next;
    // The stack head has already moved on to the next entry, because that link cannot be read once
    // the entry is freed.
    delete entry;
  }
}

zarn_xml_writer::zarn_xml_writer() : indent_level(0), tag_stack(nullptr) {}

zarn_xml_writer::~zarn_xml_writer() { xml_tag_stack_free(&tag_stack); }

int zarn_xml_writer::print_standard_header() {
  return internal_print_function("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
}

void zarn_xml_writer::print_blank_line() { internal_print_function("\n"); }

void zarn_xml_writer::print_indent() {
  // A depth of zero or below prints nothing, so surplus end_tag calls do no harm here.
  for (int i = 0; i < indent_level; i++) internal_print_function("  ");
}

// One byte per print call; only the three markup characters are replaced.
void zarn_xml_writer::print_escaped(const char* text) {
  // The second byte stays zero, which keeps the single character a terminated string for the print
  // call.
  char one[2] = {0, 0};
  for (const char* p = text; *p; p++) {
    switch (*p) {
      case '&':
        internal_print_function("&amp;");
        break;
      case '<':
        internal_print_function("&lt;");
        break;
      case '>':
        internal_print_function("&gt;");
        break;
      default:
        one[0] = *p;
        internal_print_function(one);
        break;
    }
  }
}

void zarn_xml_writer::start_tag(const char* name, int newline, const char* attributes) {
  if (!name) {
    library_code_notify("Error in zarn_xml_writer::write_tag(), NULL tag.\n", 4, kXmlCode);
    return;
  }
  // The stack keeps the unescaped name, so end_tag can compare it with plain text and escape it on
  // output.
  xml_tag_stack_push(&tag_stack, name);
  print_indent();
  internal_print_function("<");
  print_escaped(name);
  if (attributes) {
    internal_print_function(" ");
    internal_print_function(attributes);
  }
  // With newline zero the text follows directly: start_tag("a", 0), write_string("x") and
  // end_tag(nullptr, 0) at depth 0 print "<a>x</a>".
  internal_print_function(newline ? ">\n" : ">");
  indent_level++;
}

void zarn_xml_writer::write_string(const char* text) {
  if (!text) {
    library_code_notify("Error in zarn_xml_writer::write_string(), NULL data.\n", 4, kXmlCode);
    return;
  }
  print_escaped(text);
}

void zarn_xml_writer::end_tag(const char* expected, int indent) {
  // Dropping the depth first lines the closing tag up with its opening one: an element opened at
  // depth 1 raised it to 2, and is closed at 1, two spaces in.
  indent_level--;
  if (indent && indent_level > 0) print_indent();
  internal_print_function("</");
  if (!tag_stack) {
    library_code_notify("Error in zarn_xml_writer::end_tag(), tag stack empty.\n", 4, kXmlCode);
    internal_print_function("_BOGUS_ENDING_TAG_");
    internal_print_function(">\n");
    return;
  }
  xml_tag_stack_entry* entry = tag_stack;
  tag_stack = entry->next;
  if (expected && std::strcmp(expected, entry->name) != 0)
    library_code_notify("Warning in zarn_xml_writer::end_tag(), tried to close wrong tag.\n", 0x40,
                        kXmlCode);
  print_escaped(entry->name);
  internal_print_function(">\n");
  // Freed only now, since the name was still needed for the comparison and the print.
  delete entry;
}

void zarn_xml_writer::write_isolated_tag(const char* name, const char* attributes) {
  print_indent();
  internal_print_function("<");
  if (name)
    print_escaped(name);
  else
    library_code_notify("Error in zarn_xml_writer::write_string(), NULL data.\n", 4, kXmlCode);
  if (attributes) {
    internal_print_function(" ");
    internal_print_function(attributes);
  }
  internal_print_function(" />\n");
}

void zarn_xml_writer::write_cdata(const void* data, int length) {
  static const char digits[] = "0123456789abcdef";
  if (!data && length > 0) {
    library_code_notify("Error in zarn_xml_writer::write_cdata(), NULL data.\n", 4, kXmlCode);
    length = 0;
  }
  // Unsigned bytes keep both digit indexes within 0..15: 0xa7 gives 10 and 7, printed as "a7".
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  internal_print_function("<![CDATA[\n");
  char pair[3] = {0, 0, 0};
  for (int i = 0; i < length; i++) {
    pair[0] = digits[bytes[i] >> 4];
    pair[1] = digits[bytes[i] & 15];
    internal_print_function(pair);
    if ((i + 1) % 32 == 0) internal_print_function("\n");
  }
  // Ends a partly filled last line only. 40 bytes get a line feed after byte 32 and one here; 64
  // bytes already got theirs in the loop.
  if (length > 0 && length % 32 != 0) internal_print_function("\n");
  internal_print_function("]]>\n");
}

zarn_xml_file_writer::zarn_xml_file_writer(FILE* f) : file(f) {
  if (!file)
    library_code_notify("Error in zarn_xml_file_writer::zarn_xml_file_writer(), NULL file handle.\n",
                        1, kXmlCode);
}

int zarn_xml_file_writer::internal_print_function(const char* text) {
  if (!file) return -1;
  // Passing the text as an argument, not as the format, keeps any "%" in it literal.
  return std::fprintf(file, "%s", text);
}
