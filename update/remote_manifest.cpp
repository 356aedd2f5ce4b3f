// Remote list fetch: streaming inflate, line splitter, entry list.
#include "update/remote_manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/debug_log.h"
#include "http/http_downloader.h"
#include "http/http_text.h"
#include "update/patch_index.h"

namespace {

// Reads a gzip- or zlib-compressed file list and builds a linked list of entries while the bytes
// arrive. fetch and parse_compressed share one path: begin_parse clears the state,
// download_data_callback inflates each chunk, download_data_callback_uncompressed cuts the output
// into lines, and end_parse decides whether the result stands. The inflater and the half-read line
// live in the object between chunks, so one object handles one list at a time. A failed run drops
// its entries and returns -1; where the content was to blame, content_fault_ keeps the reason for
// content_problem.
const int notify_code = 12;           // manifests and update
const int inflate_area_size = 65536;  // output area of one inflate call

void notify_failure(const char* text) { library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code); }

}  // namespace

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : head(nullptr), tail(&head), count(0), inflater_ready(0), stream_ended(0),
      compressed_bytes(0), inflated_bytes(0), in_header(1), serial(-1), expires(-1), hashes_sha256(0) {
  memset(&inflater, 0, sizeof inflater);
}

// The inflater may still be open when no end_parse followed its start, as after reset(), so it is
// closed here too.
http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() {
  zlib_decompress_finish();
  destroy_entries();
  tail = nullptr;
  // The line Buffer marks itself destroyed.
}

// Also readies the object for reuse: tail may point into an entry just deleted, and the next
// append writes through it, so it goes back to the address of head.
void http_fetch_remote_manifest_data::destroy_entries() {
  quv_file_manifest_entry* e = head;
  while (e) {
    quv_file_manifest_entry* next = e->next;
    delete e;
    e = next;
  }
  head = nullptr;
  tail = &head;
  count = 0;
}

// Closes an earlier stream first, because the memset would lose the pointer to zlib's memory.
// inflater_ready is set only on success, so inflateEnd runs only on a stream that was opened.
int http_fetch_remote_manifest_data::init_inflater() {
  zlib_decompress_finish();
  memset(&inflater, 0, sizeof inflater);  // default allocator, no input
  stream_ended = 0;
  compressed_bytes = 0;
  inflated_bytes = 0;
  // 47 = 32 + 15: a 32 KiB window, gzip or zlib header recognised.
  if (inflateInit2(&inflater, 47) != Z_OK) return 0;
  inflater_ready = 1;
  return 1;
}

void http_fetch_remote_manifest_data::zlib_decompress_finish() {
  if (!inflater_ready) return;
  inflateEnd(&inflater);
  inflater_ready = 0;
}

// Unlike begin_parse, this leaves the header values, content_fault_ and a half-read line as they
// stand.
int http_fetch_remote_manifest_data::reset() {
  destroy_entries();
  return init_inflater();
}

// Puts the values read from a list back to "not given" (-1, 0 or empty), so that a list without a
// serial does not inherit the previous one's. The size limits, callbacks and deadline stay as set.
int http_fetch_remote_manifest_data::begin_parse() {
  destroy_entries();
  line.clear();  // a line left over from an earlier, broken fetch
  in_header = 1;
  serial = -1;
  expires = -1;
  hashes_sha256 = 0;
  index_name_.clear();
  executables_.clear();
  index_hash_.clear();
  index_size_ = -1;
  content_fault_ = content_sound;
  first_bytes_.clear();
  return init_inflater();
}

// The cut-stream test comes before finish_last_line, since a cut list would otherwise have its
// last half line parsed as a whole one. Closing the inflater first is fine: stream_ended and
// compressed_bytes outlive it.
int http_fetch_remote_manifest_data::end_parse(int ok) {
  zlib_decompress_finish();
  if (ok && compressed_bytes > 0 && !stream_ended) {
    notify_failure(
        "Error in http_fetch_remote_manifest_data::fetch(), compressed list ends before "
        "its end of stream.");
    content_fault_ = content_cut;
    ok = 0;
  }
  if (ok && !finish_last_line()) {
    content_fault_ = content_bad_line;
    ok = 0;
  }
  if (!ok) {
    destroy_entries();
    line.clear();
    return -1;
  }
  return count;
}

int http_fetch_remote_manifest_data::fetch(const char* host, int port, int use_tls,
                                           const char* path) {
  if (!begin_parse()) return -1;
  int ok;
  {
    zarn_http_downloader downloader;
    downloader.progress_callback = download_progress_callback;
    downloader.data_callback = download_data_callback;
    downloader.user_data = this;
    downloader.deadline_ms = deadline_ms;
    downloader.set_connection(host, port, use_tls);
    ok = downloader.download(host, path);
  }
  // A transfer that fails on its own leaves content_fault_ at content_sound, so content_problem
  // returns "" and the caller can tell it from bad content.
  return end_parse(ok);
}

int http_fetch_remote_manifest_data::parse_compressed(const unsigned char* data, int64_t length) {
  if (!begin_parse()) return -1;
  int ok = 1;
  // Cutting into pieces keeps each length within the callback's int: 150000 bytes go as 65536,
  // 65536 and 18928.
  for (int64_t offset = 0; ok && offset < length; offset += inflate_area_size) {
    int64_t piece = length - offset < inflate_area_size ? length - offset : inflate_area_size;
    ok = download_data_callback(this, data + offset, (int)piece);
  }
  return end_parse(ok);
}

// Returns 1 to go on and 0 to give up. A chunk may end anywhere, even inside a line, because the
// inflater and line carry over to the next call.
int http_fetch_remote_manifest_data::download_data_callback(void* context,
                                                            const unsigned char* data,
                                                            int length) {
  http_fetch_remote_manifest_data* self = static_cast<http_fetch_remote_manifest_data*>(context);
  if (length <= 0) return 1;
  if (!self->inflater_ready) {
    notify_failure(
        "Error in http_fetch_remote_manifest_data::download_data_callback(), inflater not "
        "initialised.");
    return 0;
  }
  // Gathers up to 24 bytes from the start of the answer, over several chunks if they are short,
  // for content_problem to quote.
  if (self->first_bytes_.size() < 24)
    self->first_bytes_.append(reinterpret_cast<const char*>(data),
                              std::min<size_t>(24 - self->first_bytes_.size(), static_cast<size_t>(length)));
  self->compressed_bytes += length;
  // Tested before stream_ended, so ignored bytes after the stream still count towards the limit.
  if (self->compressed_bytes > self->max_compressed_bytes) {
    self->content_fault_ = content_too_large;
    char text[200];
    snprintf(text, sizeof text,
             "Error in http_fetch_remote_manifest_data::download_data_callback(), compressed "
             "list passes %lld bytes.",
             (long long)self->max_compressed_bytes);
    notify_failure(text);
    return 0;
  }
  if (self->stream_ended) return 1;  // bytes after the compressed stream are ignored

  unsigned char area[inflate_area_size];
  z_stream& z = self->inflater;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = (uInt)length;
  // One chunk can inflate to far more than the area holds, so inflate runs until it can make no
  // progress. Z_BUF_ERROR is that normal stop, not a fault; the next chunk resumes the same
  // stream.
  for (;;) {
    z.next_out = area;
    z.avail_out = inflate_area_size;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) break;  // the chunk is used up
    if (rc != Z_OK && rc != Z_STREAM_END) {
      notify_failure(
          "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip "
          "inflate failed?");
      // An error before any output is taken to mean that the data was no compressed stream at all;
      // after some output it counts as damage.
      self->content_fault_ = self->inflated_bytes == 0 && z.total_out == 0 ? content_not_compressed
                                                                            : content_corrupt;
      return 0;
    }
    int produced = inflate_area_size - (int)z.avail_out;
    if (produced > 0) {
      self->inflated_bytes += produced;
      // Needs its own limit, since a small compressed list can inflate to a huge one. Checking
      // before the parse keeps the piece that passes the limit out of the entries.
      if (self->inflated_bytes > self->max_inflated_bytes) {
        self->content_fault_ = content_too_large;
        char text[200];
        snprintf(text, sizeof text,
                 "Error in http_fetch_remote_manifest_data::download_data_callback(), "
                 "inflated list passes %lld bytes.",
                 (long long)self->max_inflated_bytes);
        notify_failure(text);
        return 0;
      }
      if (!self->download_data_callback_uncompressed(area, produced)) {
        self->content_fault_ = content_bad_line;
        return 0;
      }
    }
    if (rc == Z_STREAM_END) {
      self->stream_ended = 1;
      break;
    }
  }
  // The chunk is the caller's and may be gone after the return, so the stream keeps no pointer
  // into it.
  z.next_in = nullptr;
  z.avail_in = 0;
  return 1;
}

std::string http_fetch_remote_manifest_data::content_problem(const char* path) const {
  std::string what;
  switch (content_fault_) {
    case content_sound:
      return "";
    case content_not_compressed:
      what = "is not gzip-compressed (it begins \"" + zarn_http_text::printable(first_bytes_.data(),
                                                                               first_bytes_.size(), 24) +
             "\": a page or another file served in its place?)";
      break;
    case content_corrupt:
      what = "is a damaged gzip stream";
      break;
    case content_cut:
      // Worded apart from the other faults because the connection may be to blame here, while the
      // text below blames the server alone.
      return std::string("The server's or the network's fault: what it sent for '") + (path ? path : "(null)") +
             "' ends before its compressed stream does (a list cut short on its way to the server, or a "
             "connection cut on the way here); try again later, and if it goes on, tell the server's "
             "operator to publish again with vandrel-publish.";
    case content_bad_line:
      what = "holds a line that is no list line (above)";
      break;
    case content_too_large:
      what = "passes the size a list may have (above)";
      break;
  }
  return std::string("The server's fault: what it sent for '") + (path ? path : "(null)") + "' " + what +
         "; tell the server's operator to publish with vandrel-publish and serve its list as it was "
         "written.";
}

int http_fetch_remote_manifest_data::download_data_callback_uncompressed(
    const unsigned char* bytes, int length) {
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* end = p + (length > 0 ? length : 0);
  while (p < end) {
    const char* line_feed = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
    const char* stop = line_feed ? line_feed : end;
    // Without a line feed the bytes wait in line: "ab" in one call and "c\n" in the next give
    // "abc".
    line.append_chars(p, (int)(stop - p));
    if (!line_feed) break;
    p = line_feed + 1;
    if (in_header) read_header_comment();
    quv_file_manifest_entry* entry = nullptr;
    int passed_over = 0;
    if (!parse_manifest_entry_if("downloaded data", line.text(), keep_entry, keep_context, &entry,
                                 &passed_over)) {
      destroy_entries();
      line.clear();
      return 0;
    }
    // Such a line counts though it adds no entry, so count can be larger than the length of the
    // linked list.
    if (passed_over) {
      count++;
    } else if (entry) {
      entry->next = nullptr;
      *tail = entry;
      // tail holds the address of the last next field (of head while the list is empty), so
      // appending keeps the order without a walk.
      tail = &entry->next;
      count++;
    }
    line.clear();
  }
  return 1;
}

// The leading comment lines may carry the publisher's serial and expiry,
// and its statement that every hash of the list is a SHA-256;
// the first line that is no comment ends the header.
void http_fetch_remote_manifest_data::read_header_comment() {
  const char* text = line.text();
  // An empty line ends the header too, and tags after that point are not read.
  if (text[0] != '#') {
    in_header = 0;
    return;
  }
  static const char serial_tag[] = "# vandrel-serial: ";
  static const char expires_tag[] = "# vandrel-expires: ";
  static const char hashes_line[] = "# vandrel-hashes: sha256";
  if (strcmp(text, hashes_line) == 0) {
    hashes_sha256 = 1;
    return;
  }
  const size_t executable_tag_length = strlen(zarn_update_executable_tag);
  if (strncmp(text, zarn_update_executable_tag, executable_tag_length) == 0) {
    if (text[executable_tag_length]) executables_.push_back(text + executable_tag_length);
    return;
  }
  static const char index_tag[] = "# vandrel-index: ";
  if (strncmp(text, index_tag, sizeof index_tag - 1) == 0) {
    read_index_line(text + sizeof index_tag - 1);
    return;
  }
  int64_t* field = nullptr;
  if (strncmp(text, serial_tag, sizeof serial_tag - 1) == 0) {
    field = &serial;
    text += sizeof serial_tag - 1;
  } else if (strncmp(text, expires_tag, sizeof expires_tag - 1) == 0) {
    field = &expires;
    text += sizeof expires_tag - 1;
  } else {
    return;
  }
  int64_t value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; text++, digits++) {
    // Eighteen digits fit in int64_t. At a nineteenth the loop stops on a digit, the end test
    // below fails and the field becomes -1, as it does for "" or "12x".
    if (digits >= 18) break;  // far past any time in seconds
    value = value * 10 + (*text - '0');
  }
  *field = digits > 0 && *text == '\0' ? value : -1;
}

// "SHA SIZE NAME": all three well-formed, or none is kept.
void http_fetch_remote_manifest_data::read_index_line(const char* text) {
  // Splits at the first two spaces: with these at 64 and 69, the size is the 4 characters from 65
  // and the name starts at 70. A malformed line leaves the values of an earlier good one in place.
  std::string rest = text;
  size_t first = rest.find(' '), second = first == std::string::npos ? first : rest.find(' ', first + 1);
  if (second == std::string::npos) return;
  std::string hash = rest.substr(0, first), size = rest.substr(first + 1, second - first - 1);
  std::string name = rest.substr(second + 1);
  if (!zarn_patch_index_parser::is_sha256(hash) || !zarn_patch_index_parser::is_object_name(name) ||
      size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string::npos)
    return;
  index_hash_ = hash;
  index_size_ = strtoll(size.c_str(), nullptr, 10);
  index_name_ = name;
}

// Supplies the line feed that a list's last line may lack, so that line takes the same path as the
// others. With nothing pending, it would only add an empty line.
int http_fetch_remote_manifest_data::finish_last_line() {
  if (line.length() == 0) return 1;
  const unsigned char line_feed = '\n';
  return download_data_callback_uncompressed(&line_feed, 1);
}

void http_fetch_remote_manifest_data::download_progress_callback(void* context, int64_t received,
                                                                 int64_t total) {
  http_fetch_remote_manifest_data* self = static_cast<http_fetch_remote_manifest_data*>(context);
  if (self->progress_callback) self->progress_callback(self->progress_context, received, total);
}
