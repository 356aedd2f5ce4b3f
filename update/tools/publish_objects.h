// The compressed objects, patches and index that vandrel-publish writes
// beside the files it lists, for clients that fetch the cheapest way to a
// file (see update/patch_index.h for the index format).
//
// Layout below the published directory: everything of the publisher's own
// lies in the folder ".vandrel/" (publish_own_dir), which holds no file of
// the operator's: one there stops the publish (publish_name_kind).
//   .vandrel/objects/SHA.zst      a listed file compressed with zstd, named
//                                 by the SHA-256 of its raw bytes (indexed
//                                 only where it is smaller than the file;
//                                 always kept, as the source of later
//                                 patches)
//   .vandrel/patches/FROM-TO.zst  the file TO compressed against the file
//                                 FROM (zstd's patch-from: FROM is the
//                                 decoder's prefix), indexed where smaller
//                                 than the file
//   .vandrel/patches/FROM-TO.bsd  the difference patch from FROM to TO
//                                 (update/bsdiff_patch.h), indexed in a
//                                 "#bsdiff" line where smaller than the
//                                 zstd patch (and the object); an empty
//                                 one is one made and found no smaller
//   .vandrel/INDEX                the index (the list's name without
//                                 ".txt.gz", + ".idx":
//                                 "manifest_macos_executables.idx")
//   .vandrel/history              the publisher's record of earlier
//                                 versions: one line per version, "SHA
//                                 SIZE NAME", oldest first
//
// An older publisher kept the same files at the top of the directory
// ("objects/", "patches/", INDEX, ".vandrel-history"). Where
// ".vandrel-history" still stands, those of its files that it provably wrote
// (their hashes are in its history) are the publisher's: never listed, never
// removed (clients of the list they were published with may still fetch
// them); its history is taken over, and its objects and patches are linked
// into ".vandrel/" rather than made again.
//
// A file is patched (files up to 2 GiB, the client's window) from up to K
// earlier versions directly: the earlier versions of its own name, newest
// first (with chains, K + 1: the one retired now too; its patch stays as
// the first of a chain of two, ".vandrel/patches/R-M.*" from the retired
// version R into the kept version M, indexed with a "#via M SIZE" line
// while M is one of the K kept earlier versions); a name seen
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
#include <map>
#include <set>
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
  // Patches from the version retired at each publish, kept as the first
  // of a chain of two while their target is kept (publish_objects.cpp).
  bool chains = true;
};

// What a player moves for one listed file: the indexed ways to it.
struct publish_file_routes {
  int64_t object_size = -1;  // its compressed object, -1 when not indexed
  struct patch {
    std::string from_hash, from_name;  // the earlier version patched from
    int64_t size;
  };
  std::vector<patch> patches;  // indexed patches to it, in index order
  struct chain {
    std::string from_hash, via_hash;  // the base, the kept version between
    int64_t size;                     // both patches
  };
  std::vector<chain> chains;  // indexed chains of two patches to it
};

struct publish_objects_result {
  std::string index_name;  // relative to the directory
  std::string index_hash;  // its SHA-256
  int64_t index_size = 0;
  std::vector<std::string> uploads;  // objects and patches indexed, in upload order
  int objects_made = 0, patches_made = 0;
  std::map<std::string, publish_file_routes> routes;  // by the listed file's SHA-256
};

// The folder of the publisher's own files, below the directory.
extern const char* const publish_own_dir;  // ".vandrel"

// The files an older publisher left at the top of the directory: read
// once per publish (publish_legacy_load).
struct publish_legacy {
  std::string dir;               // the published directory
  bool present = false;          // ".vandrel-history" stands at the top
  std::set<std::string> hashes;  // every SHA-256 its history names
};
// Reads dir's ".vandrel-history" when there is one.
publish_legacy publish_legacy_load(const std::string& dir);

enum publish_name_kind {
  publish_operator_file,  // the operator's: listed
  publish_own_file,       // the publisher's (".vandrel/..." or an older publisher's): not listed
  publish_clash           // in ".vandrel/" but not a file the publisher writes: stops the publish
};
// Who name (relative to the directory) belongs to.
publish_name_kind publish_classify_name(const std::string& name, const publish_legacy& legacy);
// Ends the write of tmp through f (null when it could not be opened; ok
// false when a write failed): flushed, synced, closed and renamed to path.
// On any failure tmp is removed and false returned.
bool publish_commit_tmp_file(FILE* f, const std::string& tmp, const std::string& path, bool ok);
// The index's name (relative to the directory) for a list name.
std::string publish_objects_index_name(const std::string& list_name);

// Writes what is missing and the index for files (the listed files of
// dir), and removes the objects and patches of ".vandrel/" that serve no
// kept version. Returns false after a report on standard error.
bool publish_objects(const std::string& dir, const std::vector<publish_objects_file>& files,
                     const std::string& index_name, const publish_legacy& legacy,
                     const publish_objects_options& options, publish_objects_result* result);

#endif
