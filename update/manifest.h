// The manifest line format, its entry record and the local file manifest.
//
// One line describes one file: a hash (at least 10 bytes, the first 10 of
// them "0"-"9" or "a"-"f"), a size (is_int's rule, value as by atoi but
// 64 bits wide: up to 2^63-1, a larger one is a syntax error) and a name (everything from the third word to the end of the line, inner and
// trailing spaces included). Fields are separated by spaces, tabs or line
// feeds. A line that is empty, blank, or whose first non-blank byte is "#"
// describes no file. The same format serves the server's remote list and
// the local file update_manifest.lst.
//
// Hashes are opaque: they are copied from the remote list and only ever
// compared byte for byte; nothing here computes one.
//
// Reports go through library_code_notify with module code 12.
#ifndef VANDREL_UPDATE_MANIFEST_H
#define VANDREL_UPDATE_MANIFEST_H

#include <cstddef>
#include <cstdint>

#include <string>
#include <unordered_set>
#include <vector>

#include "core/hash_table.h"

// One file of a manifest or file list. The entry owns its name and hash
// (heap copies; null when unset); `next` links whatever list holds it and
// is not followed by the destructor.
struct quv_file_manifest_entry {
  quv_file_manifest_entry()
      : name(nullptr), hash(nullptr), size(0), hash_in_name_block(0), next(nullptr) {}
  // Releases name and hash.
  ~quv_file_manifest_entry();
  quv_file_manifest_entry(const quv_file_manifest_entry&) = delete;
  quv_file_manifest_entry& operator=(const quv_file_manifest_entry&) = delete;

  // Releases the old hash and stores a copy of hash (null leaves it null).
  void update_hash(const char* hash);

  // Entries made with new come from a pool of the core library (slots
  // carved from 64 KiB chunks, kept for the life of the process) instead
  // of one allocation each. Safe from any thread.
  static void* operator new(size_t bytes);
  static void operator delete(void* entry, size_t bytes);

  char* name;                     // file name relative to the destination directory
  char* hash;                     // content hash as published
  int64_t size;                   // file size in bytes
  // 1 when hash lies in name's allocation, right after its NUL (entries of
  // parse_manifest_entry: one allocation for both strings); it then goes
  // with name.
  int32_t hash_in_name_block;
  quv_file_manifest_entry* next;  // next entry of the holding list; null at the end
};

// Destroys every entry of the list that starts at *head; *head becomes null.
void quv_free_entry_list(quv_file_manifest_entry** head);
// The last entry of the list that starts at head, or null for an empty list.
quv_file_manifest_entry* quv_entry_list_tail(quv_file_manifest_entry* head);

// Parses one manifest line. `source` names the input in error reports
// ("file manifest", "downloaded data").
// Returns 1 when the line is well formed: *out is then a new entry owned by
// the caller, or null for a comment or blank line. Returns 0 on a syntax
// error (bad hash, missing or non-numeric size, missing name), reported in
// two parts (the complaint, then the line itself) with flags 16; *out is
// null.
int parse_manifest_entry(const char* source, const char* line, quv_file_manifest_entry** out);
// parse_manifest_entry that asks keep (when not null) first: keep sees an
// entry valid only during the call (it borrows the line's bytes) and
// returns 0 when no entry is wanted; then the result is 1 with *out null
// and *passed_over (when not null) 1. Otherwise as parse_manifest_entry,
// with *passed_over 0.
int parse_manifest_entry_if(const char* source, const char* line,
                            int (*keep)(void* context, const quv_file_manifest_entry* entry),
                            void* context, quv_file_manifest_entry** out, int* passed_over);

// The local manifest: an owned list of entries plus an index by name (exact,
// case-sensitive). One thread at a time; the file itself is not locked.
class quv_file_manifest {
 public:
  quv_file_manifest();
  // Destroys every entry, then the index.
  ~quv_file_manifest();
  quv_file_manifest(const quv_file_manifest&) = delete;
  quv_file_manifest& operator=(const quv_file_manifest&) = delete;

  // Reads the manifest file at path (lines of at most 1023 bytes), appending
  // its entries in file order. Returns the number of entries added, or -1
  // when the file cannot be opened (a symbolic link at path is not
  // followed: it cannot) or a line has a syntax error (entries before that
  // line stay). Duplicate names are kept; get finds one of them.
  int load_file(const char* path);
  // Bytes load_file reads per block; tests set small blocks to put line
  // ends at every block boundary. The results never depend on it.
  static int load_block_size;
  // The entry whose name equals entry's name, or null. Owned by the
  // manifest.
  quv_file_manifest_entry* get(const quv_file_manifest_entry* entry) const;
  // Records that the file entry names now has entry's hash and size: the
  // listed entry is updated, or a copy is inserted at the head of the list.
  void update_entry(const quv_file_manifest_entry* entry);
  // Drops every other entry with keep's name (keep is listed). Costs one
  // lookup when there is none; a manifest with duplicate names is walked
  // once.
  void drop_other_entries(const quv_file_manifest_entry* keep);
  // Drops every entry named name (the whole list is walked). Returns how
  // many went.
  int remove_entries(const char* name);

  // Records whose file may no longer hold the recorded bytes: the names of
  // the journal read by load_journal, until update_entry records the name
  // again. get still finds such an entry (it stays listed by name), and
  // save_file writes it as it is; the journal keeps its name meanwhile.
  // Reads the journal at path (see quv_write_manifest_journal) and marks
  // every name it holds. Returns the number of names read, 0 when there is
  // no journal, -1 when it cannot be read.
  int load_journal(const char* path);
  // Marks name (null is ignored).
  void mark_unknown(const char* name);
  // 1 when entry's name is marked, else 0.
  int is_unknown(const quv_file_manifest_entry* entry) const;
  // The marked names that are still listed, in no particular order.
  std::vector<const char*> unknown_names() const;
  // Drops the entries whose file (directory + "/" + name, or the name alone
  // for a null or empty directory) is not a regular file. Returns how many
  // remain. A directory holding several entries is read once: a name its
  // listing shows as a regular file needs no stat of its own; every other
  // entry is checked by a stat of its path, so the result is the same.
  int remove_entries_for_deleted_files(const char* directory);
  // Writes the four comment lines, an empty line and one "%s %10lld %s\n"
  // record per entry (the size right-aligned in 10 columns, wider when it
  // needs more digits) in list order. The new content goes to a temporary file
  // beside path that replaces path only once it is complete and on disk, so
  // a failed save leaves the old file as it was; a symbolic link at path is
  // replaced, never written through. A hash shorter than 20
  // bytes is reported (flags 32) and written all the same. Returns 1 when
  // written, 0 (reported; errno that of the failed call) when the file
  // cannot be written.
  int save_file(const char* path);

  quv_file_manifest_entry* head;  // first entry of the owned list
  VoidPointerHashTable index;     // every listed entry, keyed by name

 private:
  std::unordered_set<std::string> unknown_;  // see load_journal
};

// The manifest journal: the manifest's name + quv_manifest_journal_suffix,
// one name per line (ended by a line feed; every other byte belongs to the
// name). A name stands there, made durable, before a new version of a
// recorded file is renamed over the old one, and leaves it with the next
// save of the manifest once the new version is recorded. Whoever loads the
// manifest for an update treats the records of those names as unknown.
extern const char* const quv_manifest_journal_suffix;
// Replaces the journal at path by names (whole or not at all: a temporary
// file that is synced and renamed). No names: the journal is removed.
// Returns 1 when done, 0 when it could not be written or removed (the old
// journal stays).
int quv_write_manifest_journal(const char* path, const std::vector<const char*>& names);

#endif
