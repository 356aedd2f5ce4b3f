// zarn_kept_parts: the first parts of downloads kept for a later run, and
// their records in the manifest file name + ".partial". Part of the store
// (update/store/update_store.h, which holds one and lends it to the
// transfers and the routes); the steps that write them are rows of the
// store's protocol table.
//
// Owns: the records in memory and the records file. The kept files are
// the destination's (update/destination_dir.h): "download.tmp.partial.N" in
// the temporary file's directory, or a slot's file while a transfer writes
// it. A record names a raw file's first bytes (its name, listed size and
// SHA-256) or an object's or patch's (the route's name, size and SHA-256).
//
// Promises: a record on disk names only bytes forced to disk before it was
// written (sync), for the version (ETag or Last-Modified) it names; the
// records file is written whole through a temporary file and a rename
// (never through a link), and goes when no record names bytes; a record
// that cannot be written only costs a later run the whole file. Kept files
// never replace one another; a record naming a file that is not one of
// this updater's names is passed over, and nothing else is ever moved.
#ifndef VANDREL_UPDATE_STORE_KEPT_PARTS_H
#define VANDREL_UPDATE_STORE_KEPT_PARTS_H

#include <cstdint>
#include <cstdio>

#include <functional>
#include <string>
#include <vector>

#include "core/pointer_array.h"
#include "update/destination_dir.h"
#include "update/manifest.h"
#include "update/patch_route.h"
#include "update/progress/update_progress.h"
#include "update/updater_settings.h"

// One kept part: one line of the records file.
struct zarn_kept_record {
  std::string leaf;     // its file in the temporary file's directory
  int64_t size = 0;     // the listed size and hash of the file it begins
  std::string hash;
  std::string version;  // the ETag or Last-Modified of its bytes
  std::string name;
  int64_t durable = 0;  // its first bytes that are on disk (0: not written out)
  long long synced_ms = 0;  // when durable was last counted
};

class zarn_kept_parts {
 public:
  // All three must outlive this object.
  zarn_kept_parts(zarn_update_destination& destination, const zarn_update_settings& settings,
                  zarn_update_progress& progress)
      : destination_(destination), settings_(settings), progress_(progress) {}
  zarn_kept_parts(const zarn_kept_parts&) = delete;
  zarn_kept_parts& operator=(const zarn_kept_parts&) = delete;

  // The manifest file name the records file sits beside (copied); null:
  // none, and nothing is kept.
  void set_manifest(const char* manifest_file_name);
  int enabled() const { return has_manifest_; }

  // The record of name (a file's or a route's), or null. Pointers stay
  // valid until the next add, erase or drop.
  zarn_kept_record* find(const char* name);
  // A new empty record, for the caller to fill.
  zarn_kept_record* add();
  // Forgets record (nothing written).
  void erase(zarn_kept_record* record);
  // Forgets record (its file stays for the caller to handle), saving the
  // records when it named bytes.
  void drop(zarn_kept_record* record);
  // drop, then its file goes.
  void drop_with_file(zarn_kept_record* record);
  // Drops each kept file's record that take accepts, then its file (a
  // slot's file, of a transfer in flight, stays).
  void drop_kept_files_if(const std::function<bool(const zarn_kept_record&)>& take);
  // Writes the records whole (none: the file goes), those with kept bytes only.
  void save();

  // Takes up the records of earlier runs for an update of entries: those
  // whose name listed (else entries) names with the same size and hash stay,
  // or whose object or patch index still leads to a file entries fetch;
  // their files are moved out of the slots' way (never over another file);
  // the others, and every kept file no record names, go.
  void load(const PointerArray<quv_file_manifest_entry const>& entries,
            const quv_file_manifest_entry* listed, const zarn_patch_routes* index);
  // With connections 0 nothing is resumed: every record and kept file goes.
  void drop_all();

  // When due (see zarn_update_settings::resume_min_bytes; always: whenever
  // new bytes came), forces stream's first received bytes to disk, then
  // records them in record.
  void sync(zarn_kept_record* record, FILE* stream, int64_t received, int always);
  // At the end of a transfer into slot of name: with keep (and its record
  // naming synced bytes of version), the slot's file moves to a kept name
  // of its own; otherwise its record, if any, goes.
  void end_transfer(const char* name, int slot, int keep, const std::string& version);

  // "download.tmp.partial.": the start of every kept file's name, and
  // whether leaf is one (not a slot's file).
  std::string prefix();
  int is_kept_leaf(const std::string& leaf);

 private:
  std::string records_file() const;
  std::vector<zarn_kept_record> read();
  int is_own_name(const std::string& leaf);

  zarn_update_destination& destination_;
  const zarn_update_settings& settings_;
  zarn_update_progress& progress_;
  std::string manifest_;
  int has_manifest_ = 0;
  std::vector<zarn_kept_record> records_;
};

#endif
