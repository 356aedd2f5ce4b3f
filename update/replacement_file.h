// Writing a file so that it is replaced whole or not at all.
//
// The new content is written to a temporary file beside the target (the
// target's name + ".tmp", in the same directory, with the old file's
// permissions, or those a plain fopen would give to a new file). A target
// that is a symbolic link either stays one, the file it points to being
// replaced (link_followed), or is itself replaced by the new file, the file
// it points to left untouched (link_replaced: for files that others may plant
// links at). The temporary file is always created new (never opened
// through a link). commit() flushes it, forces it to disk and renames it
// over the target; on any failure, or when the object is dropped
// without a commit, the temporary file is removed and the target keeps its
// old content. Nothing here reports; callers report in their own words.
//
// One writer per target at a time (the updater lock and the main thread's
// ownership of launcher.cfg guarantee that).
#ifndef VANDREL_UPDATE_REPLACEMENT_FILE_H
#define VANDREL_UPDATE_REPLACEMENT_FILE_H

#include <cstdint>
#include <cstdio>

#include <string>

class zarn_replacement_file {
 public:
  zarn_replacement_file() : stream_(nullptr) {}
  // Abandons an uncommitted file.
  ~zarn_replacement_file() { abandon(); }
  zarn_replacement_file(const zarn_replacement_file&) = delete;
  zarn_replacement_file& operator=(const zarn_replacement_file&) = delete;

  enum link_rule { link_followed, link_replaced };
  // Creates the temporary file for target and returns a stream to write the
  // new content to (owned by this object), or null on failure.
  FILE* open(const char* target, link_rule links = link_followed);
  // Flushes, syncs and closes the stream, then renames the temporary file
  // over the target. 1 on success; 0 when any step failed (a write error on
  // the stream included); the target is then unchanged.
  int commit();
  // Closes and removes the temporary file; the target is unchanged.
  void abandon();

 private:
  FILE* stream_;      // the open temporary file, or null
  std::string target_;     // the file to replace
  std::string temporary_;  // target_ + ".tmp"
};

// The files an update keeps beside its manifest are read and written only
// through these (or zarn_replacement_file with link_replaced): nothing
// planted at their names, a link or a FIFO, is followed, written through or
// waited on.

// Opens path for reading without following a link and without waiting (a
// FIFO's open would): a descriptor (close-on-exec, blocking reads) when
// path is a regular file, else -1 with errno (ENOENT missing, ELOOP a link,
// EINVAL neither link nor regular file). Owned by the caller.
int zarn_open_regular_file(const char* path);
// Reads path whole (at most limit bytes) into *text through
// zarn_open_regular_file. 1, or 0 with errno (as above; EFBIG: larger).
int zarn_read_regular_file(const char* path, int64_t limit, std::string* text);
// Replaces path whole with text (a link at path is replaced, not followed;
// synced before the rename). 1, or 0 with path unchanged.
int zarn_replace_file_with(const char* path, const std::string& text);

#endif
