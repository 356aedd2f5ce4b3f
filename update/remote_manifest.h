// http_fetch_remote_manifest_data: fetches the update server's compressed
// list of files, inflates it as the body arrives, cuts the text into lines
// and parses each line (the manifest line format) into a list of entries.
//
// Nothing is written to disk and the body is never held whole: memory use is
// one 64 KiB inflate area on the stack, the line Buffer and the entries kept.
// The body may be gzip or zlib (window bits 47 detect either header).
//
// Ownership: the fetcher owns its entry list. The list stays valid until the
// next fetch, reset or the fetcher's destruction; callers may keep pointers
// to the entries only that long. One thread at a time.
#ifndef VANDREL_UPDATE_REMOTE_MANIFEST_H
#define VANDREL_UPDATE_REMOTE_MANIFEST_H

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "update/manifest.h"

// The publisher's leading comment line that marks a file to be placed with
// execute permission: this tag, then the name to the end of the line.
constexpr const char* zarn_update_executable_tag = "# vandrel-executable: ";

class http_fetch_remote_manifest_data {
 public:
  // Limits on an untrusted body; passing one ends the fetch with a failure.
  static constexpr int64_t default_max_compressed_bytes = 64ll << 20;
  static constexpr int64_t default_max_inflated_bytes = 256ll << 20;

  http_fetch_remote_manifest_data();
  ~http_fetch_remote_manifest_data();
  http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data&) = delete;
  http_fetch_remote_manifest_data& operator=(const http_fetch_remote_manifest_data&) = delete;

  // Downloads path from host on port (TLS when use_tls: the certificate
  // must be trusted and name host) and parses the list. Returns the number
  // of entries, or -1 on any failure (no connection, status other than 200,
  // broken transfer, inflate error, a compressed stream that stops before
  // its end, a body over a limit, a line with a syntax error). On failure
  // the list is empty.
  int fetch(const char* host, int port, int use_tls, const char* path);
  // The same parse of a compressed list already held in memory (a list
  // whose signature was checked first). Same results.
  int parse_compressed(const unsigned char* data, int64_t length);

  // Destroys all entries, count 0, re-initialises the inflater. The current
  // line is kept. Returns 1, or 0 when zlib refuses.
  int reset();
  // Ends the inflater (inflateEnd). Safe to call more than once.
  void zlib_decompress_finish();

  // The downloader's data callback (context: the fetcher): inflates one
  // chunk of compressed body and feeds the text to the line splitter.
  // Returns 1 to go on, 0 to abort (inflate error, limit, syntax error).
  static int download_data_callback(void* context, const unsigned char* data, int length);
  // The downloader's progress callback (context: the fetcher): forwards to
  // progress_callback.
  static void download_progress_callback(void* context, int64_t received, int64_t total);
  // The line splitter: a line feed ends a line, which is parsed; any other
  // byte (a carriage return too) is appended to the line, which keeps at
  // most 5999 bytes. Returns 1 to go on, 0 after a syntax error (the list is
  // then emptied).
  int download_data_callback_uncompressed(const unsigned char* bytes, int length);
  // Parses what remains of the last line once the body has ended; a body
  // whose text does not end in a line feed thus loses nothing. Returns the
  // splitter's result.
  int finish_last_line();

  // The parsed entries in list order, linked through next; null when none.
  // With keep_entry set, only the entries it kept.
  const quv_file_manifest_entry* entries() const { return head; }
  // Entries parsed (kept or not).
  int entry_count() const { return count; }
  // 1 once the compressed stream has reached its end.
  int stream_complete() const { return stream_ended; }
  // The publisher's comment lines "# vandrel-serial: N" and
  // "# vandrel-expires: T" (seconds), read from the list's leading comment
  // lines; -1 when absent or not a plain decimal number.
  int64_t list_serial() const { return serial; }
  int64_t list_expires() const { return expires; }
  // 1 when the list's leading comment lines hold "# vandrel-hashes: sha256":
  // the publisher states that every hash of the list is the SHA-256 of its
  // file (lowercase hex), so a reader may check content, not only sizes.
  int list_hashes_sha256() const { return hashes_sha256; }
  // The index of compressed objects and patches that the list names in its
  // leading comment line "# vandrel-index: SHA SIZE NAME" (SHA the index's
  // SHA-256, lower-case hex; NAME an object path, see
  // update/patch_index.h): its name, hash and size; "" and -1 when the
  // list names none or the line is malformed.
  const std::string& index_name() const { return index_name_; }
  const std::string& index_hash() const { return index_hash_; }
  int64_t index_size() const { return index_size_; }
  // The names the leading comment lines mark executable (lines
  // zarn_update_executable_tag + NAME), in list order.
  const std::vector<std::string>& executable_names() const { return executables_; }
  // After a fetch or parse that failed on what the body holds (not a gzip
  // or zlib stream, a stream cut before its end, a line that is no list
  // line, a limit passed): the line that says so for path, with the
  // body's first bytes where they are not compressed, whose fault it is
  // (the server's) and what to do. "" after one that failed otherwise (no
  // connection, a refused answer) or did not fail.
  std::string content_problem(const char* path) const;

  // Set by the user right after construction.
  void* progress_context = nullptr;
  void (*progress_callback)(void* context, int64_t received, int64_t total) = nullptr;
  // Optional: called with keep_context for every well-formed line's entry
  // (see parse_manifest_entry_if); an entry it returns 0 for is counted but
  // never made (a caller that needs few entries of a long list keeps only
  // those).
  void* keep_context = nullptr;
  int (*keep_entry)(void* context, const quv_file_manifest_entry* entry) = nullptr;
  // Limits on the body (the defaults above); tests may lower them.
  int64_t max_compressed_bytes = default_max_compressed_bytes;
  int64_t max_inflated_bytes = default_max_inflated_bytes;
  // The moment (zarn_http_downloader::clock_ms()) by which a fetch must
  // have ended; 0 for none.
  long long deadline_ms = 0;

 private:
  void destroy_entries();
  int init_inflater();
  int begin_parse();
  int end_parse(int ok);
  void read_header_comment();
  void read_index_line(const char* text);

  Buffer line;                     // the current, not yet complete text line
  quv_file_manifest_entry* head;   // first parsed entry, list in file order
  quv_file_manifest_entry** tail;  // where the next entry is linked
  int count;                       // entries parsed since the last reset
  z_stream inflater;               // streaming inflate of the body
  int inflater_ready;              // 1 between a successful init and inflateEnd
  int stream_ended;                // 1 once inflate reported the stream's end
  int64_t compressed_bytes;        // body bytes received since the last init
  int64_t inflated_bytes;          // text bytes produced since the last init
  int in_header;                   // 1 until the first line that is no comment
  int64_t serial;                  // "# vandrel-serial: N", -1 when none
  int64_t expires;                 // "# vandrel-expires: T", -1 when none
  int hashes_sha256;               // 1 after "# vandrel-hashes: sha256"
  std::string index_name_;         // "# vandrel-index: SHA SIZE NAME", "" when none
  std::string index_hash_;
  int64_t index_size_ = -1;
  // What the body held that failed the parse.
  enum content_fault { content_sound, content_not_compressed, content_corrupt, content_cut, content_bad_line,
                       content_too_large };
  content_fault content_fault_ = content_sound;
  std::string first_bytes_;  // the body's first bytes (up to 24)
  std::vector<std::string> executables_;  // "# vandrel-executable: NAME"
};

#endif
