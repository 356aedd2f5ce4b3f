// The index of compressed objects and patches: the resumable parser.
#include "update/patch_index.h"

namespace {

const char header[] = "vandrel-index 1\n";
// The bsdiff marks share their first six bytes and differ from the seventh on, which feed relies
// on when it changes marks midway. The closing space belongs to each mark, so a line such as
// "#bsdiffx" stays a comment.
const char difference_mark[] = "bsdiff ";  // after "#": a difference patch's record
const char coded_mark[] = "bsdiff2 ";      // after "#": one in the coded form
const char learned_mark[] = "bsdiff3 ";    // after "#": one in its version that learns
const char places_mark[] = "bsdiff4 ";     // after "#": one in its version that knows relocations
const char via_mark[] = "via ";            // after "#": a file on the way to a listed one
// sizeof counts the terminating zero, which is not part of the text: "vandrel-index 1\n" gives 17
// - 1 = 16.
const size_t header_length = sizeof header - 1;
const size_t max_name_length = 255;

int is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/';
}

}  // namespace

// Upper-case digits fail, so a hash has one spelling only and can be compared and sorted as plain
// text.
int zarn_patch_index_parser::is_sha256(const std::string& text) {
  if (text.size() != 64) return 0;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  return 1;
}

int zarn_patch_index_parser::is_object_name(const std::string& name) {
  if (name.empty() || name.size() > max_name_length || name[0] == '/') return 0;
  size_t start = 0;
  // Runs one step past the last byte so that the end of the name closes the final component as a
  // "/" would. For "a/b", i = 1 checks "a" and i = 3 checks "b"; for "a/" the last component is
  // empty and the name is refused.
  for (size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && !is_name_byte(static_cast<unsigned char>(name[i]))) return 0;
    if (i == name.size() || name[i] == '/') {
      std::string part = name.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return 0;
      start = i + 1;
    }
  }
  return 1;
}

void zarn_patch_index_parser::reset() {
  state_ = s_header;
  matched_ = 0;
  mark_ = nullptr;
  via_ = zarn_patch_index_via();
  field_.clear();
  digits_ = 0;
  current_ = zarn_patch_index_record();
  records_.clear();
  vias_.clear();
  line_ = 1;
  error_.clear();
}

// Drops what was read before the error, so no part of a refused index can be used. line_ is left
// alone and still names the line being read. The 0 lets a caller return the refusal directly.
int zarn_patch_index_parser::refuse(const char* why) {
  state_ = s_failed;
  error_ = why;
  records_.clear();
  vias_.clear();
  field_.clear();
  return 0;
}

// A field ends at c (a space, or the line feed after NAME): checks it and
// moves on. 0 after a refusal.
int zarn_patch_index_parser::end_field(char c) {
  switch (state_) {
    case s_from:
      if (c != ' ') return refuse("a record ends after its first field");
      if (field_ != "-" && !is_sha256(field_)) return refuse("FROM is neither \"-\" nor a SHA-256");
      // The line mark set difference before FROM was read, so "-" can be refused here already.
      if (current_.difference && field_ == "-") return refuse("a difference patch without a base");
      // An object is kept with an empty from; zarn_patch_routes tells objects from patches by this
      // and sorts them first.
      current_.from = field_ == "-" ? "" : field_;
      state_ = s_to;
      break;
    case s_to:
      if (c != ' ') return refuse("a record ends after its second field");
      if (!is_sha256(field_)) return refuse("TO is not a SHA-256");
      current_.to = field_;
      state_ = s_size;
      break;
    case s_size:
      if (c != ' ') return refuse("a record ends after its size");
      // The digits went straight into current_.size and not into field_, so their count is the
      // only sign of an empty SIZE.
      if (digits_ == 0) return refuse("SIZE is not a number");
      state_ = s_hash;
      break;
    case s_hash:
      if (c != ' ') return refuse("a record ends after its hash");
      if (!is_sha256(field_)) return refuse("HASH is not a SHA-256");
      current_.hash = field_;
      state_ = s_name;
      break;
    case s_name:
      if (!is_object_name(field_)) return refuse("NAME is not an object path");
      if (current_.from == current_.to) return refuse("a patch from a file to itself");
      // Records and "#via" lines share one limit; testing before the push lets exactly max_records
      // in.
      if (records_.size() + vias_.size() >= max_records) return refuse("too many records");
      current_.name = field_;
      records_.push_back(current_);
      // A fresh record sets size back to 0 and difference to false. Without it the next line's
      // digits would be added behind this size, and a plain record after a "#bsdiff" line would
      // count as a difference patch.
      current_ = zarn_patch_index_record();
      state_ = s_line_start;
      line_++;
      break;
    default:
      return refuse("internal state");  // not reached
  }
  field_.clear();
  return 1;
}

// A "#via" line ends at its line feed: checks it and keeps it.
int zarn_patch_index_parser::end_via_line() {
  if (digits_ == 0) return refuse("a \"#via\" line's SIZE is not a number");
  if (records_.size() + vias_.size() >= max_records) return refuse("too many records");
  vias_.push_back(via_);
  via_ = zarn_patch_index_via();
  // digits_ is shared with the SIZE of ordinary records, so it must be 0 again before the next
  // line.
  digits_ = 0;
  state_ = s_line_start;
  line_++;
  return 1;
}

int zarn_patch_index_parser::feed(const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = data[i];
    switch (state_) {
      case s_header:
        if (c != static_cast<unsigned char>(header[matched_]))
          return refuse("the first line is not \"vandrel-index 1\"");
        // matched_ grows only after a match and the state changes at the full length, so header is
        // not read past its text.
        if (++matched_ == header_length) {
          state_ = s_line_start;
          line_++;
        }
        break;
      case s_line_start:
        if (c == '#') {
          state_ = s_line_mark;
          matched_ = 0;
          break;
        }
        if (c == '\n') return refuse("an empty line");
        state_ = s_from;
        // fall through: the byte begins FROM
        [[fallthrough]];
      case s_from:
      case s_to:
      case s_hash:
        if (c == ' ' || c == '\n') {
          // A line feed is passed on as well: end_field refuses it here with a message for the
          // field, since only NAME may end a record.
          if (!end_field(static_cast<char>(c))) return 0;
        } else if (field_.size() >= 64) {
          // The cap keeps field_ small however long the input is; a field that is too short is
          // caught by end_field.
          return refuse("a hash field is too long");
        } else {
          field_.push_back(static_cast<char>(c));
        }
        break;
      case s_size:
        if (c >= '0' && c <= '9') {
          // Eighteen digits give at most 999999999999999999, which fits in int64_t, so the
          // multiplication below cannot overflow.
          if (digits_ >= 18) return refuse("SIZE has too many digits");
          current_.size = current_.size * 10 + (c - '0');
          digits_++;
        } else if (c == ' ' || c == '\n') {
          if (!end_field(static_cast<char>(c))) return 0;
          digits_ = 0;
        } else {
          return refuse("SIZE is not a number");
        }
        break;
      case s_name:
        if (c == '\n') {
          if (!end_field('\n')) return 0;
        } else if (field_.size() >= max_name_length || !is_name_byte(c)) {
          return refuse("NAME is not an object path");
        } else {
          field_.push_back(static_cast<char>(c));
        }
        break;
      case s_line_mark:
        // The first byte after "#" picks the candidate: "v" can only begin "via ", and any other
        // byte is tried against "bsdiff " and becomes a comment if it differs.
        if (matched_ == 0) mark_ = c == 'v' ? via_mark : difference_mark;
        // After "bsdiff" a digit moves the match to the longer mark. matched_ stays valid because
        // the first six bytes are the same: for "#bsdiff2 " the "2" is then compared with
        // coded_mark[6] and the space completes the mark.
        if (mark_ == difference_mark && matched_ == 6 && c == '2') mark_ = coded_mark;
        if (mark_ == difference_mark && matched_ == 6 && c == '3') mark_ = learned_mark;
        if (mark_ == difference_mark && matched_ == 6 && c == '4') mark_ = places_mark;
        if (c == static_cast<unsigned char>(mark_[matched_])) {
          if (mark_[++matched_] == '\0') {
            if (mark_ == via_mark) {
              state_ = s_via_hash;
            } else {
              current_.difference = true;
              state_ = s_from;
            }
          }
          break;
        }
        // The byte that broke the match must still be handled as comment text, because it may be
        // the line feed: in "#\n" it ends the line at once.
        state_ = s_comment;
        // fall through: the byte belongs to a comment
        [[fallthrough]];
      case s_comment:
        if (c == '\n') {
          state_ = s_line_start;
          line_++;
        }
        break;
      case s_via_hash:
        if (c == ' ') {
          if (!is_sha256(field_)) return refuse("a \"#via\" line's HASH is not a SHA-256");
          via_.hash = field_;
          field_.clear();
          state_ = s_via_size;
        } else if (field_.size() >= 64 || c == '\n') {
          return refuse("a \"#via\" line's HASH is not a SHA-256");
        } else {
          field_.push_back(static_cast<char>(c));
        }
        break;
      case s_via_size:
        if (c >= '0' && c <= '9') {
          if (digits_ >= 18) return refuse("a \"#via\" line's SIZE has too many digits");
          via_.size = via_.size * 10 + (c - '0');
          digits_++;
        } else if (c == '\n') {
          if (!end_via_line()) return 0;
        } else {
          return refuse("a \"#via\" line's SIZE is not a number");
        }
        break;
      case s_failed:
        return 0;
    }
  }
  return 1;
}

int zarn_patch_index_parser::finish() {
  switch (state_) {
    // Only the start of a line is a whole index, so the first line alone passes, with no records.
    case s_line_start:
      return 1;
    case s_failed:
      return 0;
    case s_header:
      return refuse("the index ends inside its first line");
    default:
      // This also covers a comment cut short: an index broken off inside any line is refused, not
      // taken as a shorter one.
      return refuse("the last line has no line feed");
  }
}
