// The index of compressed objects and patches that the publisher serves
// beside the remote list, and its parser.
//
// The index is text, one record per line after its first line:
//
//   vandrel-index 1
//   FROM TO SIZE HASH NAME
//
// FROM is the SHA-256 (64 lower-case hex digits) of the file a patch
// applies to, or "-" for a compressed object (the file compressed on its
// own); TO is the SHA-256 of the file it rebuilds; SIZE the object's size
// in bytes (decimal, at most 18 digits); HASH the object's own SHA-256;
// NAME its path relative to the served directory: 1 to 255 bytes of
// letters, digits, ".", "_", "-" and "/", no leading "/", no empty or ".."
// component. Fields are separated by one space, lines end with a line
// feed; lines that begin with "#" are comments. The remote list names the
// index (its SHA-256, size and name) in a "# vandrel-index:" comment line,
// so a signature of the list covers it.
//
// A patch of the second kind, a difference patch (update/bsdiff_patch.h),
// has the record in a line of its own form:
//
//   #bsdiff FROM TO SIZE HASH NAME
//
// with the fields as above (FROM a SHA-256, never "-"). To a client that
// knows only zstd patches it is a comment line: such a client never takes
// a patch of a kind it cannot decode. A difference patch in the coded form
// (for x86-64 programs, "VNDBSDF2" or "VNDBSDF3") has the mark "#bsdiff2"
// instead, for the same reason: clients that know only the plain form read
// it as a comment; and one in the version that learns as it goes
// ("VNDBSDF4") has "#bsdiff3", which clients that know only the versions
// before read as a comment, and one in the version that predicts the
// places of relocations ("VNDBSDF5") "#bsdiff4", likewise. All set
// `difference`; the decoder tells the forms apart.
//
// A file the client may rebuild on the way to a listed one (an earlier
// version the server still keeps, the middle of a chain of two patches:
// base -> VIA -> listed file) is named in a line of its own:
//
//   #via HASH SIZE
//
// HASH its SHA-256, SIZE its size in bytes (decimal, 1 to 18 digits). The
// patches into it are ordinary records; a client takes two patches in a
// row only through a file named so. To an older client it is a comment.
//
// The parser is a resumable state machine: feed takes any split of the
// bytes, keeps no pointer into them, and gives the same result as one block.
#ifndef VANDREL_UPDATE_PATCH_INDEX_H
#define VANDREL_UPDATE_PATCH_INDEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct zarn_patch_index_record {
  std::string from;  // the base's SHA-256, "" for a compressed object
  std::string to;    // the rebuilt file's SHA-256
  int64_t size = 0;  // the object's size
  std::string hash;  // the object's SHA-256
  std::string name;  // the object's path below the served directory
  bool difference = false;  // a difference patch ("#bsdiff" line), else a zstd frame
};

// A file named in a "#via" line.
struct zarn_patch_index_via {
  std::string hash;  // its SHA-256
  int64_t size = 0;  // its size in bytes
};

class zarn_patch_index_parser {
 public:
  // The most records (and "#via" lines) one index may hold; more is a
  // refusal.
  static const size_t max_records = 1000000;

  // 1 to go on, 0 once the bytes are refused (see error(); every later call
  // returns 0 and the records are cleared).
  int feed(const unsigned char* data, size_t length);
  // After the last byte: 1 when the index is whole (its header seen, its
  // last line ended), else 0 with a reason.
  int finish();
  // Forgets everything: ready for a new index.
  void reset();

  const std::vector<zarn_patch_index_record>& records() const { return records_; }
  // Moves the records out (the parser keeps none): the index is held once.
  std::vector<zarn_patch_index_record> take_records() { return std::move(records_); }
  // The files of the "#via" lines, in index order (take_vias moves them out).
  const std::vector<zarn_patch_index_via>& vias() const { return vias_; }
  std::vector<zarn_patch_index_via> take_vias() { return std::move(vias_); }
  // Why the bytes were refused ("" when not), and on which line (from 1).
  const char* error() const { return error_.c_str(); }
  int64_t error_line() const { return line_; }

  // 1 when text is 64 lower-case hex digits.
  static int is_sha256(const std::string& text);
  // 1 when name is an object path the index may give (see above).
  static int is_object_name(const std::string& name);

 private:
  enum state {
    s_header,        // matching "vandrel-index 1\n"
    s_line_start,    // first byte of a line: "#", "\n" is refused, else a record
    s_line_mark,     // after a line's "#": matching "bsdiff " to "bsdiff4 " (a difference patch's record)
                     // or "via " (a file on the way)
    s_comment,       // inside a comment line, up to its line feed
    s_from,          // the FROM field, up to its space
    s_to,            // the TO field
    s_size,          // the SIZE digits
    s_hash,          // the HASH field
    s_name,          // the NAME, up to the line feed
    s_via_hash,      // a "#via" line's HASH, up to its space
    s_via_size,      // its SIZE digits, up to the line feed
    s_failed         // refused; nothing more is taken
  };
  int refuse(const char* why);
  int end_field(char c);
  int end_via_line();

  state state_ = s_header;
  size_t matched_ = 0;          // header (or line mark) bytes matched so far
  const char* mark_ = nullptr;  // the line mark being matched after "#"
  zarn_patch_index_via via_;    // the "#via" line being read
  std::string field_;           // the field being read
  int digits_ = 0;              // digits of SIZE so far
  zarn_patch_index_record current_;
  std::vector<zarn_patch_index_record> records_;
  std::vector<zarn_patch_index_via> vias_;
  int64_t line_ = 1;
  std::string error_;
};

#endif
