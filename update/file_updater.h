// zarn_file_updater: brings a directory of files up to date from an HTTP
// server. It keeps a local manifest of what it has placed, decides per remote
// entry whether a download is needed, downloads each needed file into a
// temporary file, checks its size against the listed size, moves it into
// place, records the new hash and size, and saves the manifest at most once
// per 10 seconds and at the end. A file that replaces one already at its
// name waits, with others, for one sync of the file system that puts their
// bytes on disk before any of them is renamed into place, so that a power
// cut leaves the whole old or the whole new version at every name. Names whose recorded file an update may
// replace stand in the manifest's journal (manifest name + ".pending")
// before any rename, until a save records the new versions; loading a
// manifest treats the records of those names as unknown (fetched again).
//
// Everything is reported through the caller's callbacks (text, per-file
// progress, overall progress); the updater prints nothing itself. It runs on
// the calling thread and blocks until done; all callbacks run on that thread.
//
// Use: construct; set the public callbacks, user data, verbose and delay;
// set_download_target_directory, set_download_tmp_filename,
// use_local_manifest (after the directory), optionally
// use_local_exclude_manifest; call one update; read the counters; destroy.
// The destructor does not save the manifest.
//
// A remote name decides a path, so it is checked: an empty name, or one with
// a ".." component ("/" and "\" both separate components), is never
// downloaded nor written, and neither is an entry with a negative size;
// nothing is ever written outside the destination directory. The
// destination is held by its descriptor and no symbolic link below it, nor
// at the temporary file, is ever followed (see update/destination_dir.h): a
// link in the way fails that file. A destination of another user is
// refused; one writable by its group or others is made private (0700).
#ifndef VANDREL_UPDATE_FILE_UPDATER_H
#define VANDREL_UPDATE_FILE_UPDATER_H

#include <cstdint>
#include <cstdio>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/buffer.h"
#include "core/pointer_array.h"
#include "update/destination_dir.h"
#include "update/exclude_manifest.h"
#include "update/manifest.h"
#include "update/patch_route.h"

struct zarn_http_pool_response;
struct zarn_update_endpoint;
class zarn_http_connection_pool;
class http_fetch_remote_manifest_data;

// Result codes of both update forms.
enum {
  zarn_update_finished = 0,         // done (see the counters), or nothing to do
  zarn_update_no_tmp_file = 1,      // no temporary file name set
  zarn_update_no_destination = 2,   // no destination directory set
  zarn_update_no_manifest = 3,      // no manifest file name set (list-driven)
  zarn_update_fetch_failed = 4,     // the remote list could not be fetched (list-driven)
  zarn_update_unwriteable = 5       // temporary file or destination not writable
};

// 1 when name may be placed below a destination directory: not null, not
// empty, and no component (separated by "/" or "\") is "..".
int zarn_update_name_is_safe(const char* name);

class zarn_file_updater {
 public:
  zarn_file_updater();
  ~zarn_file_updater();
  zarn_file_updater(const zarn_file_updater&) = delete;
  zarn_file_updater& operator=(const zarn_file_updater&) = delete;

  // Stores a copy of dir, creates it if needed (0700), checks that a file
  // can be created in it and opens it (the ownership rule above, with a
  // message). 1 when usable, else 0 (the copy is kept).
  int set_download_target_directory(const char* dir);
  // Stores a copy of path, creates its missing parent directories (0700) and
  // creates the file afresh (whatever was at its name, a link included, is
  // removed first). 1 when usable, else 0 (the copy is kept).
  int set_download_tmp_filename(const char* path);
  // The same tests on the stored names; 0 when none is stored.
  int check_download_tmp_filename();
  int check_download_path_base();
  // Stores path as the manifest file name (also on failure, so that a later
  // save creates it), loads it and drops the entries whose file is gone
  // below the destination directory (set that first). 0 when the file cannot
  // be read or has a syntax error (entries before the error stay), else 1.
  int use_local_manifest(const char* path);
  // Loads the list of names never to download; 0 when it cannot be read.
  int use_local_exclude_manifest(const char* path);

  // 1 unless the local manifest lists the name with the same size and hash.
  int should_update_based_on_manifest_entry(const quv_file_manifest_entry* remote);
  // The same, and the filter callback (when set) accepts the name.
  int should_update(const quv_file_manifest_entry* remote);

  // Downloads root + "/" + name (no extra "/" when name begins with one)
  // from host, port 80, into the temporary file, and closes it.
  // 1 on success, 0 on failure (the temporary file is then removed). The
  // length is not checked here.
  int download_file(const char* host, const char* root, const char* name);

  // List-driven update: fetches root + "/" + list, skips excluded names,
  // selects what the manifest and the filter say, downloads the selection.
  // Returns one of the result codes above.
  int update(const char* host, const char* root, const char* list);
  // The remote list at path into fetcher, as the list-driven update fetches
  // it: with connections 0 by zarn_update_fetch_list (a connection per
  // request), else over this updater's pool (made here; the array-driven
  // update that follows reuses it) by zarn_update_fetch_list_over_pool.
  // The files beside local_manifest: its name + ".serial", ".signed" (with
  // a key), ".last-list" (the kept copy, connections > 0). The entry count,
  // or -1 after a report.
  int fetch_remote_list(http_fetch_remote_manifest_data& fetcher,
                        const zarn_update_endpoint& server, const char* path,
                        const char* public_key, const char* local_manifest, int64_t now);
  // The remote list's entries, when the array-driven update follows a fetch
  // of the whole list (a partial download is kept while the list names its
  // file with the same size and hash, selected or not); null: the array's
  // entries decide. Not owned.
  const quv_file_manifest_entry* listed_entries = nullptr;

  // For a run that downloads nothing after the list: removes what a killed
  // or earlier run left beside the manifest and in the temporary file's
  // directory (the slots' files and, over the pool, the partial downloads
  // the list no longer asks for; with connections 0 every partial
  // download). The update forms do this themselves.
  void drop_leftovers();

  // Array-driven update: downloads every entry of the array (the entries are
  // not owned). Returns one of the result codes above.
  int update(const char* host, const char* root,
             const PointerArray<quv_file_manifest_entry const>& entries);

  // Manifest save rules. try_file_save saves a dirty manifest when more than
  // 10 seconds have passed since the last save; finish_file_save saves a
  // dirty manifest now; clear_file_save marks it clean as of now. Every save
  // first syncs the destination's file system, so a saved manifest never
  // records a file whose bytes are not on disk yet, and afterwards leaves in
  // the journal only what it must still cover. A failed
  // save prints "Error - unable to save manifest file.  Bailing out." and
  // ends the process with status 1.
  void try_file_save();
  void finish_file_save();
  void clear_file_save();
  // try_file_save, then the overall progress callback.
  void update_progress();
  // Passes text to the print callback when one is set.
  void user_print_status(const char* text);

  // Progress hook given to the downloader (updater: this object).
  static void download_progress_callback(void* updater, int64_t received, int64_t total);
  // Progress hook given to the remote-list fetcher: forwards to the file
  // progress callback.
  static void remote_manifest_download_progress_callback(void* updater, int64_t received,
                                                         int64_t total);

  // ---- set by the user before update ----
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
  // never replace one another. Tests lower it.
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
  std::string patch_index_name, patch_index_hash;
  int64_t patch_index_size = -1;
  // Bytes the objects and patches moved, the files they rebuilt and those
  // files' listed sizes together.
  int64_t route_bytes = 0;
  int files_rebuilt = 0;
  int64_t rebuilt_file_bytes = 0;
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

  // ---- counters, read after update ----
  int entries_loaded = 0;       // entries read from the manifest file
  int entries_remaining = 0;    // entries left after dropping deleted files
  int remote_records = 0;       // entries of the fetched remote list
  int skipped = 0;              // remote entries on the exclude list
  int files_to_update = 0;      // size of the download selection
  int files_updated = 0;        // files downloaded and moved into place
  int download_failures = 0;    // downloads that failed (also wrong sizes)
  int other_failures = 0;       // unsafe names, directory and rename failures
  double total_bytes = 0;       // sum of the sizes of the selected entries
  double bytes_processed = 0;   // sum of the sizes of the entries attempted
  double progress_bytes = 0;    // bytes processed plus current file bytes
  double bytes_updated = 0;     // sum of the sizes of the entries placed

 private:
  enum download_outcome {
    download_ok,           // the temporary file holds the body, closed
    download_failed,       // transfer failed, or the size is wrong
    download_write_failed  // the temporary file could not be written out
  };
  // One download into a temporary file slot: its stream and the counts
  // that decide its outcome.
  struct tmp_download {
    int slot = 0;                 // the temporary file slot
    FILE* stream = nullptr;       // the temporary file being written
    int64_t expected = -1;        // listed size, -1 when unknown
    int64_t announced = -1;       // the server's Content-Length, -1 when none
    int64_t received = 0;         // body bytes offered so far
    int too_long = 0;             // 1 when the body passed the listed size
    void* hash = nullptr;         // SHA-256 of the body so far (EVP_MD_CTX), or null
    std::string rebuilt_hash;     // a rebuilt file's SHA-256 (hex), computed as it was written
    std::vector<char> buffer;     // the stream's buffer
  };
  // The steps of one download and of one entry's update (see the .cpp).
  download_outcome download_into_tmp(const char* host, const char* root, const char* name,
                                     int64_t expected_size, const char* expected_hash);
  int open_tmp_stream(tmp_download& d, int64_t expected_size, const char* expected_hash,
                      int fd = -1);
  int fetch_into_tmp_stream(const char* host, const char* root, const char* name);
  int close_tmp_stream(tmp_download& d);
  download_outcome check_download(tmp_download& d, const quv_file_manifest_entry* entry,
                                  const char* expected_hash, int64_t* tmp_size);
  int update_entry_file(const char* host, const char* root, const quv_file_manifest_entry* entry);
  const char* listed_hash_to_check(const quv_file_manifest_entry* entry) const;
  int conclude_download(tmp_download& d, const quv_file_manifest_entry* entry,
                        const char* expected_hash, int replacing, download_outcome outcome);
  void start_file_path(const char* root, const char* name, Buffer* path);
  // The same over the connection pool (file_updater_pool.cpp).
  struct pool_transfer;
  struct pool_run;
  void update_over_pool(const char* host, const char* root,
                        const PointerArray<quv_file_manifest_entry const>& entries);
  void start_pool_transfer(pool_run& run, const char* root, const quv_file_manifest_entry* entry,
                           int index, int reachable);
  int take_pool_slot();
  void submit_pool_transfer(pool_run& run, pool_transfer* t);
  int restart_pool_transfer(pool_transfer* t);
  void end_pool_transfer(pool_transfer* t, download_outcome outcome);
  static int pool_on_response(void* context, const zarn_http_pool_response* response);
  static int pool_on_data(void* context, const unsigned char* data, int length);
  static void pool_on_progress(void* context, int64_t received, int64_t total);
  static void pool_on_done(void* context, int result, const char* reason);
  // Objects and patches over the pool (file_updater_routes.cpp).
  struct route_state;
  std::unique_ptr<zarn_patch_routes> patch_routes;
  std::unordered_map<std::string, std::string> patch_bases;  // SHA-256 -> a recorded name
  void load_patch_routes(pool_run& run, const char* root);
  void begin_route(pool_transfer* t, const char* root);
  int next_route(pool_transfer* t);
  void set_moves(pool_transfer* t, int64_t bytes);
  void say_route_resumed(pool_transfer* t);
  int begin_kept_route(pool_transfer* t);
  void note_kept_route(pool_transfer* t);
  void sync_kept_route(pool_transfer* t);
  void end_kept_route(pool_transfer* t);
  void free_kept_slot(route_state* r);
  void drop_kept_routes(const quv_file_manifest_entry* entry);
  void plan_moves(pool_run& run, const PointerArray<quv_file_manifest_entry const>& entries);
  void set_planned_total(int64_t bytes, int64_t was);
  int route_response(pool_transfer* t, const zarn_http_pool_response* response);
  int route_data(pool_transfer* t, const unsigned char* data, int length);
  int route_done(pool_transfer* t, int result);
  void drop_route(pool_transfer* t);
  int prepare_destination(const quv_file_manifest_entry* entry, int* replacing);
  int place_download(const quv_file_manifest_entry* entry, int slot);
  void record_placement(const quv_file_manifest_entry* entry);
  void wait_for_placement(const quv_file_manifest_entry* entry, int slot);
  void flush_placements();
  void report_update_failure(const quv_file_manifest_entry* entry, const char* rest);
  void report_download_failure(const tmp_download& d, const quv_file_manifest_entry* entry,
                               int64_t tmp_size);
  // The manifest journal.
  void load_journal();
  void begin_placements(const PointerArray<quv_file_manifest_entry const>& entries);
  void end_placements();
  int write_journal(int all_to_come);
  int manifest_vouches_for(const quv_file_manifest_entry* remote) const;
  int hashes_required() const { return trusted_public_key && trusted_public_key[0]; }
  int hashes_checked() const {
    return hashes_required() || (connections > 0 && list_hashes_sha256);
  }
  int matches_listed_hash(const quv_file_manifest_entry* remote);
  static int download_data_callback(void* updater, const unsigned char* data, int length);
  int take_body_bytes(tmp_download& d, const unsigned char* data, int length);
  int64_t now() const;
  void save_or_exit();

  quv_exclude_manifest exclude_manifest;  // names never to download
  quv_file_manifest local_manifest;       // files already placed
  zarn_update_destination destination_handle;  // the destination and temporary file, by descriptor
  char* manifest_file_name;               // owned; where the manifest lives
  char* tmp_file_name;                    // owned; the single download target
  char* destination_dir;                  // owned; root of the placed files
  int manifest_dirty;                     // 1 while changes are unsaved
  int64_t last_save_time;                 // seconds, see the save rule
  double current_file_bytes;              // bytes of the running download

  // Over persistent connections (connections > 0): the pool of the run,
  // made by the first request (list or file), and whether it is usable.
  std::unique_ptr<zarn_http_connection_pool> pool;
  int pool_usable = 0;
  int open_pool(const char* host);

  // Partial downloads kept for a later run (see resume_min_bytes).
  struct partial_record {
    std::string leaf;     // its file in the temporary file's directory
    int64_t size = 0;     // the listed size and hash of the file it begins
    std::string hash;
    std::string version;  // the ETag or Last-Modified of its bytes
    std::string name;
    int64_t durable = 0;  // its first bytes that are on disk (0: not written out)
    long long synced_ms = 0;  // when durable was last counted
  };
  std::vector<partial_record> partials;
  std::string partials_file() const;
  std::vector<partial_record> read_partials();
  void load_partials(const PointerArray<quv_file_manifest_entry const>& entries);
  void save_partials();
  void drop_record(partial_record* record);
  void sync_kept_bytes(partial_record* record, FILE* stream, int64_t received, int always);
  std::string kept_prefix();
  int is_kept_leaf(const std::string& leaf);
  void drop_partials();
  partial_record* partial_of(const char* name);
  int is_own_partial_name(const std::string& leaf);
  int resume_partial(pool_transfer* t);
  void note_partial(pool_transfer* t);
  void sync_partial(pool_transfer* t, int always);
  void end_partial(pool_transfer* t, int keep);

  // The journal and the update it covers.
  const PointerArray<quv_file_manifest_entry const>* placing;  // entries of the running update
  int next_to_place;         // index of the first entry not yet placed
  int journal_ready;         // 1: the journal covers every recorded name still to place
  int journal_holds_names;   // 1: the journal on disk may name something
  int journal_holds_intent;  // 1: it names more than the unknown records

  // Checked downloads that replace a file already at their name, waiting
  // for the one sync that puts all their bytes on disk before any of them
  // is renamed into place (see flush_placements), in list order; each in
  // its own temporary file slot.
  struct waiting_placement {
    const quv_file_manifest_entry* entry;
    int slot;
  };
  std::vector<waiting_placement> waiting;
  size_t waiting_placed;        // how many of them flush_placements has handled
  std::vector<char> slot_busy;  // over the pool: 1 for a slot in use (transfer or waiting)
  // Replacements waiting for their common sync (see file_updater.cpp).
  static const int max_waiting_files = 512;
  // Slots a run may use: the waiting placements and two transfers per
  // connection (at most 16); a run removes the files of those it finds
  // left by a run that was killed.
  static const int stray_slots_checked = max_waiting_files + 2 * 16 + 1;
  int64_t waiting_bytes;        // their listed sizes

  // The running download of the one-at-a-time update.
  tmp_download download;
};

#endif
