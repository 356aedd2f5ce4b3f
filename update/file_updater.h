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
// The updater is a coordinator over its parts, each in a folder of its own
// (start with the one a change touches; each header says what the part
// owns and promises):
//   update/store/     the on-disk store: destination, slots, placements and
//                     their syncs, the journal, the manifest's saves, kept
//                     parts; the on-disk protocol, step by step, is written
//                     once in update/store/update_store.h
//   update/transfer/  transfers: one at a time (connections 0) or over the
//                     connection pool, each into a slot of the store
//   update/routes/    objects and patches: the index, the route choice, the
//                     rebuild, the fallbacks, the kept route bytes
//   update/progress/  the counters and every report and progress callback
// The public settings are zarn_update_settings (update/updater_settings.h),
// read by every part; the public counters are zarn_update_counters
// (update/progress/update_progress.h).
// Here: the configuration, the selection against the local manifest and the
// exclude list, the list-driven update (fetch, trust, selection) and the
// order of an update's steps.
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

#include <string>
#include <vector>

#include "core/pointer_array.h"
#include "update/exclude_manifest.h"
#include "update/manifest.h"
#include "update/progress/update_progress.h"
#include "update/routes/update_routes.h"
#include "update/store/update_store.h"
#include "update/transfer/pool_transfers.h"
#include "update/transfer/single_transfers.h"
#include "update/updater_settings.h"

struct zarn_update_endpoint;
class http_fetch_remote_manifest_data;

// Result codes of both update forms.
enum {
  zarn_update_finished = 0,         // done (see the counters), or nothing to do
  zarn_update_no_tmp_file = 1,      // no temporary file name set
  zarn_update_no_destination = 2,   // no destination directory set
  zarn_update_no_manifest = 3,      // no manifest file name set (list-driven)
  zarn_update_fetch_failed = 4,     // the remote list could not be fetched (list-driven)
  zarn_update_unwriteable = 5,      // temporary file or destination not writable
  zarn_update_no_room = 8           // too little free space: nothing fetched (see check_room)
};

// 1 when name may be placed below a destination directory: not null, not
// empty, and no component (separated by "/" or "\") is "..".
int zarn_update_name_is_safe(const char* name);

// The public members are the settings (set by the user before update, see
// update/updater_settings.h) and the counters (read after update, see
// update/progress/update_progress.h).
class zarn_file_updater : public zarn_update_settings, public zarn_update_counters {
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
  // Over the pool, a selection that is not empty has the index the list
  // names asked for at once, and the connections opened while it arrives.
  // Returns one of the result codes above.
  int update(const char* host, const char* root, const char* list);
  // The remote list at path into fetcher, as the list-driven update fetches
  // it: with connections 0 by zarn_update_fetch_list (a connection per
  // request), else over this updater's pool (made here; the array-driven
  // update that follows reuses it) by zarn_update_fetch_list_over_pool.
  // The files beside local_manifest: its name + ".serial", ".signed" (with
  // a key), ".last-list" (the kept copy, connections > 0). The entry count,
  // or -1 after a report.
  // After a list-driven update whose list was fetched: the files the list
  // marks executable ("# vandrel-executable: NAME") as it lists them, so
  // that a caller can give them their mode without asking for the list
  // again; listed_executables_known is 1 then, else 0.
  struct listed_executable {
    std::string name;
    std::string hash;
    int64_t size;
  };
  std::vector<listed_executable> listed_executables;
  int listed_executables_known = 0;

  int fetch_remote_list(http_fetch_remote_manifest_data& fetcher,
                        const zarn_update_endpoint& server, const char* path,
                        const char* public_key, const char* local_manifest, int64_t now);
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

 private:
  // 1 when the file of remote below the destination, opened without
  // following a link, has remote's size and SHA-256.
  int matches_listed_hash(const quv_file_manifest_entry* remote);

  quv_exclude_manifest exclude_manifest_;  // names never to download
  zarn_update_progress progress_;          // reports and counters
  zarn_update_store store_;                // everything on disk
  zarn_update_routes routes_;              // objects and patches
  zarn_single_transfers single_;           // connections 0
  zarn_pool_transfers pool_;               // connections > 0
};

#endif
