// zarn_update_settings: what the user of zarn_file_updater sets before an
// update (callbacks, verbosity, the server, the connections, the key, the
// index of the list), read by every part of the updater and written by
// none of them, except the list's own facts that fetch_remote_list sets
// (list_hashes_sha256, the patch index). zarn_file_updater is one of these,
// so these are its public members; the parts hold a const reference.
// Nothing here is owned: the pointers are the caller's.
#ifndef VANDREL_UPDATE_UPDATER_SETTINGS_H
#define VANDREL_UPDATE_UPDATER_SETTINGS_H

#include <cstdint>
#include <ctime>
#include <string>

#include "update/manifest.h"

struct zarn_update_settings {
  int verbose = 0;               // non-zero: print the optional messages
  int delay_between_files = 0;   // milliseconds to sleep after each attempt
  void* user_data = nullptr;     // first argument of every callback
  void (*file_progress_callback)(void* user, int64_t received, int64_t total) = nullptr;
  void (*overall_progress_callback)(void* user, double done, double total) = nullptr;
  void (*print_callback)(void* user, const char* text) = nullptr;
  int (*filter_callback)(const char* name) = nullptr;  // 0: do not download
  // The clock of the save rule and of a list's expiry, in seconds; null uses
  // time(). Tests set it.
  int64_t (*clock)() = nullptr;
  // The server's port and TLS flag (see zarn_update_server_parse); every
  // request goes there, to the host given to update or download_file.
  int server_port = 80;
  int server_use_tls = 0;
  // Connections to the server. 0: the update protocol, a fresh connection
  // and one GET with "Connection: close" per request. 1 to 16: the list and
  // the files go over up to that many persistent connections (see
  // http/http_connection_pool.h), that many files at once, each in its own
  // temporary file slot; a cut download is resumed (Range, If-Range) in the
  // same run or a later one, and the list is fetched only when it changed
  // (If-None-Match / If-Modified-Since against the copy kept beside the
  // manifest). Results, counters and messages are the same.
  int connections = 0;
  // Over persistent connections: a file at least this large whose transfer
  // is cut (after its retry in the run) or killed keeps its partial file in
  // the temporary file's directory ("download.tmp.partial.N" beside
  // "download.tmp"), recorded in the manifest file name + ".partial" (one
  // line per file: partial file, listed size, listed hash, the server's
  // ETag or Last-Modified, name, kept bytes; tab-separated); the next run
  // asks for the rest. A record names only bytes this updater wrote into
  // that very file for that listed version and forced to disk before the
  // record was written: the kept bytes, counted when they were synced (half
  // a second after the last count or the answer's start, or once this many
  // bytes have come, at most ten times a second per file, and when the
  // transfer breaks off). A kept
  // file is resumed from its kept bytes only (what lies past them is cut);
  // a record without the count (older) goes with its file, and so do
  // records the list no longer names with that size and hash. Kept files
  // never replace one another. Tests lower it. (See update/store/kept_parts.h.)
  int64_t resume_min_bytes = 1 << 20;
  // Trusted update key (Base64 Ed25519 public key, not owned); null or ""
  // for none. When set, the list-driven update accepts only a list signed
  // by it (serial and expiry rules included, the accepted serial kept in
  // the manifest file name + ".serial"), and every download, in both update
  // forms, must have its listed SHA-256 before it is moved into place; a
  // mismatch is a download failure and the temporary file is removed. The
  // list-driven update keeps the accepted list beside the manifest (manifest
  // name + ".signed"); when none was kept before (the first run after a key
  // is set) every recorded file the list names is hashed again, and one
  // without its listed SHA-256 is fetched again.
  const char* trusted_public_key = nullptr;
  // Over persistent connections: the index of compressed objects and
  // patches that the remote list names (http_fetch_remote_manifest_data::
  // index_name, index_hash, index_size; set only for a list whose hashes
  // are SHA-256). The list-driven update sets them from its list. When
  // set, the update fetches the index once (its size and SHA-256 must be
  // the list's) and brings each file by the cheapest route: a patch from a
  // file of the local manifest whose bytes (hashed again first) are the
  // patch's base, the compressed object, the raw file; the rebuilt file
  // must have the listed SHA-256, key or not, and any failure takes the
  // next route, the raw file last. Empty name: raw files only.
  // (See update/routes/update_routes.h.)
  std::string patch_index_name, patch_index_hash;
  int64_t patch_index_size = -1;
  // 1 when the list this update follows states that its hashes are SHA-256
  // ("# vandrel-hashes: sha256"); set by fetch_remote_list. Over persistent
  // connections (connections > 0) every download of such a list must then
  // have its listed SHA-256 before it is placed, with or without a key (a
  // mismatch is a download failure and the old version stays); with
  // connections 0 it changes nothing. Requests are pipelined only while
  // every file is checked against its SHA-256 (see listed_hash_to_check),
  // one at a time otherwise.
  int list_hashes_sha256 = 0;
  // Tests only: called with stage 0 just before the checked temporary file
  // is renamed over name's destination, and with stage 1 just after.
  void (*placement_stage_callback)(void* user, int stage, const char* name) = nullptr;
  // The remote list's entries, when the array-driven update follows a fetch
  // of the whole list (a partial download is kept while the list names its
  // file with the same size and hash, selected or not); null: the array's
  // entries decide. Not owned.
  const quv_file_manifest_entry* listed_entries = nullptr;

  // 1 when a trusted key is set.
  int hashes_required() const { return trusted_public_key && trusted_public_key[0]; }
  // 1 when every download must have its listed SHA-256 before placement.
  int hashes_checked() const {
    return hashes_required() || (connections > 0 && list_hashes_sha256);
  }
  // The hash a download of entry must have: with a trusted key, or over
  // persistent connections from a list that states SHA-256 hashes, the listed
  // one ("" when the list gives none, which nothing matches), else null.
  const char* listed_hash_to_check(const quv_file_manifest_entry* entry) const {
    return hashes_checked() ? (entry->hash ? entry->hash : "") : nullptr;
  }
  // The clock above, in seconds.
  int64_t now() const { return clock ? clock() : (int64_t)time(nullptr); }
};

#endif
