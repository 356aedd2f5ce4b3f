// zarn_patch_apply: rebuilds one file from a zstd frame while the frame's
// bytes arrive: a compressed object (the file compressed on its own) or a
// patch (the file compressed against an earlier version, the base, which
// the decoder references in place). With format set to difference it takes
// a difference patch instead (update/bsdiff_patch.h), whose decoded chunks
// are written into the file the same way (the mapping is not used), with
// the same checks, hash and refusals.
//
// The caller pushes the frame's bytes in order (feed, or data_callback as a
// downloader's data callback) and calls finish after the last one. The
// output goes straight into the caller's file descriptor: the file is
// given its listed size first (space reserved, so a full disk fails here
// and not half-way) and mapped private; the decoder writes into the
// mapping, and each decoded piece is written into the file with pwrite
// (so every byte reaches the file by a write call, in order) after which
// the private copies of the pages written are dropped; the base is mapped
// read-only. Neither the base nor the result is ever held whole in memory
// of this process: its own memory is the decoder's state (about 200 KiB)
// and at most about 8 MiB of output not yet dropped; the rest are the
// files' pages the kernel keeps in its cache. The output is hashed
// (SHA-256) as it is produced.
//
// Refused, with a message in error() and a library notification: a frame
// whose window is larger than the given limit (2^max_window_log bytes), a
// frame that is corrupt or needs another base, one that yields more or
// fewer bytes than the listed size, bytes after the frame's end, and a
// base or output that cannot be mapped. On any refusal the output file
// holds no usable bytes (the caller removes it); the base is never written.
// A refusal of this machine's (the room for the output cannot be reserved,
// or a write into it fails: a full disk, a quota, an I/O error) keeps the
// system's error code in system_error(): another route to the same file
// needs the same room, so it is no reason to try one.
//
// The base must not change while it is mapped (the updater only ever
// replaces files by renaming a new file over them, so the opened file stays
// as it was). One thread at a time; the object may be used again after
// begin.
#ifndef VANDREL_UPDATE_PATCH_APPLY_H
#define VANDREL_UPDATE_PATCH_APPLY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class zarn_bsdiff_decoder;

class zarn_patch_apply {
 public:
  // The largest window a client takes: 2 GiB (zstd's own limit); files
  // larger than that are never patched.
  static const int default_max_window_log = 31;

  zarn_patch_apply();
  ~zarn_patch_apply();
  zarn_patch_apply(const zarn_patch_apply&) = delete;
  zarn_patch_apply& operator=(const zarn_patch_apply&) = delete;

  // Prepares a rebuild into out_fd (open for reading and writing, empty;
  // not owned, not closed) of exactly out_size bytes. base_fd (not owned)
  // is the base of a patch, -1 for a compressed object; it is mapped whole
  // (its current size). 1 ready; 0 after a report (see error()).
  int begin(int out_fd, int64_t out_size, int base_fd, int max_window_log = default_max_window_log);
  // Decodes the next bytes of the frame into the file. 1 to go on, 0 after
  // a refusal (further calls return 0).
  int feed(const unsigned char* data, size_t length);
  // After the last byte: 1 when the frame ended with exactly out_size bytes
  // (which are then in the file, not yet synced), with their SHA-256 as
  // lower-case hex in hex (at least 65 bytes); 0 after a refusal. Unmaps
  // both files either way.
  int finish(char* hex);
  // Ends a rebuild without finishing it (unmaps; the output is unusable).
  void abandon();

  // A downloader's data callback: context is the object. Returns feed's
  // result.
  static int data_callback(void* context, const unsigned char* data, int length);

  // The kind of bytes begin prepares for: a zstd frame (an object or a
  // patch) or a difference patch (which needs a base). A setting: it stays
  // across begin.
  enum format_t { zstd_frame, difference } format = zstd_frame;

  // Output bytes held in this process's private pages before those wholly
  // written are dropped again.
  size_t drop_bytes = size_t(8) << 20;

  // The reason of the last refusal, "" when none.
  const char* error() const { return error_.c_str(); }
  // The errno of the last refusal when it was this machine's (reserving
  // or writing the output failed), else 0.
  int system_error() const { return system_error_; }
  // Output bytes produced so far.
  int64_t produced() const { return produced_; }

 private:
  int fail(const char* why);
  int fail_system(const char* why, int err);
  int decode(const unsigned char* data, size_t length);
  int write_out(size_t from, size_t to);
  void release();

  int emit(const unsigned char* data, size_t length);

  void* dctx_ = nullptr;          // ZSTD_DCtx, kept across rebuilds
  std::unique_ptr<zarn_bsdiff_decoder> difference_;  // kept across rebuilds
  void* hash_ = nullptr;          // EVP_MD_CTX of the output so far
  unsigned char* out_ = nullptr;  // the output file, mapped private
  int out_fd_ = -1;               // the output file (not owned)
  size_t dropped_ = 0;            // output pages below this are dropped again
  int64_t out_size_ = 0;          // its listed size
  const unsigned char* base_ = nullptr;  // the base, mapped read-only
  int64_t base_size_ = 0;
  int64_t produced_ = 0;          // output bytes written (and hashed)
  unsigned char header_[18];      // the frame header's bytes until it is whole
  size_t header_length_ = 0;
  int header_checked_ = 0;        // 1 once the header passed the window check
  int max_window_log_ = default_max_window_log;
  int frame_ended_ = 0;           // 1 once the frame's last block is decoded
  int failed_ = 0;                // 1 after a refusal
  int system_error_ = 0;          // errno of a refusal of this machine's, or 0
  int write_errno_ = 0;           // errno of a failed write of a difference patch's output
  int active_ = 0;                // 1 between begin and finish/abandon
  const char* stage_ = "feed";    // what a refusal is reported from: "begin", else "feed"
  std::string error_;
};

#endif
