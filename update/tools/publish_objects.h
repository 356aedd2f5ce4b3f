// The compressed objects, patches and index that vandrel-publish writes
// beside the files it lists, for clients that fetch the cheapest way to a
// file (see update/patch_index.h for the index format).
//
// Layout below the published directory:
//   objects/SHA.zst       a listed file compressed with zstd, named by the
//                         SHA-256 of its raw bytes (indexed only where it
//                         is smaller than the file; always kept, as the
//                         source of later patches)
//   patches/FROM-TO.zst   the file TO compressed against the file FROM
//                         (zstd's patch-from: FROM is the decoder's
//                         prefix), indexed where smaller than the file
//   patches/FROM-TO.bsd   the difference patch from FROM to TO
//                         (update/bsdiff_patch.h), indexed in a "#bsdiff"
//                         line where smaller than the zstd patch (and the
//                         object); an empty one is one made and found no
//                         smaller
//   INDEX                 the index (the list's name without ".txt.gz",
//                         + ".idx": "manifest_macos_executables.idx")
//   .vandrel-history      the publisher's record of earlier versions: one
//                         line per version, "SHA SIZE NAME", oldest first
//
// A file is patched (files up to 2 GiB, the client's window) from up to K
// earlier versions, always directly (never a chain): the earlier versions of its own name, newest first; a name seen
// for the first time, from the newest other names of the same kind (with
// or without "beta") in its directory that sort below it. Earlier bytes are
// read from the published file that still has them, else from their object
// (decompressed into a temporary file); every input is mapped, never read
// into memory. Objects and patches that no longer serve a listed file are
// removed; those already made are kept and not made again.
#ifndef VANDREL_UPDATE_TOOLS_PUBLISH_OBJECTS_H
#define VANDREL_UPDATE_TOOLS_PUBLISH_OBJECTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct publish_objects_file {
  std::string name;  // relative to the directory
  int64_t size;
  std::string hash;  // SHA-256, lower-case hex
};

struct publish_objects_options {
  int patches = 3;       // K: earlier versions a file is patched from
  int level = 19;        // zstd level of objects and patches
  bool verbose = false;  // one line per object or patch made, with its time
  bool difference = true;  // difference patches beside the zstd patches
};

struct publish_objects_result {
  std::string index_name;  // relative to the directory
  std::string index_hash;  // its SHA-256
  int64_t index_size = 0;
  std::vector<std::string> uploads;  // objects and patches indexed, in upload order
  int objects_made = 0, patches_made = 0;
};

// 1 when name (relative to the directory) is the publisher's own: under
// objects/ or patches/, the history, the index or their temporary files.
bool publish_objects_is_own(const std::string& name, const std::string& index_name);
// Ends the write of tmp through f (null when it could not be opened; ok
// false when a write failed): flushed, synced, closed and renamed to path.
// On any failure tmp is removed and false returned.
bool publish_commit_tmp_file(FILE* f, const std::string& tmp, const std::string& path, bool ok);
// The index's name for a list name.
std::string publish_objects_index_name(const std::string& list_name);

// Writes what is missing and the index for files (the listed files of
// dir). Returns false after a report on standard error.
bool publish_objects(const std::string& dir, const std::vector<publish_objects_file>& files,
                     const std::string& index_name, const publish_objects_options& options,
                     publish_objects_result* result);

#endif
