// zarn_update_store: the updater's on-disk store. Everything the updater
// writes below its destination, in the temporary file's directory and
// beside the manifest goes through here, in the order the protocol below
// gives; the transfers and the routes write bytes into slots it opens for
// them and into kept parts it records (update/store/kept_parts.h), and
// never rename, sync or record anything themselves.
//
// Owns: the destination and the temporary file by descriptor
// (update/destination_dir.h), their names and the manifest's, the local
// manifest, its journal ("<manifest>.pending"), the save rhythm, the
// temporary file slots (slot 0 "download.tmp", slot N "download.tmp.N"),
// the placements waiting for their common sync, and the kept parts
// ("download.tmp.partial.N", "<manifest>.partial").
//
// Promises: a power cut or a kill at any moment leaves, at every name, the
// whole old version or the whole new one; the manifest on disk never
// vouches for bytes that are not its file's (a record the journal names is
// loaded as unknown and fetched again); a kept part's record names only
// bytes on disk for the version it names; nothing is written outside the
// destination and the temporary file's directory, and no link is followed
// there. Everything it says goes through the progress part.
//
// Assumed of the file system (and modelled by tests/crash): a rename is
// atomic; bytes and renames are on disk after fsync/fdatasync of the file,
// fsync of its directory, or syncfs of the file system that holds them;
// nothing written after a cut survives it.
//
// The protocol, step by step (an update: steps 1 to 8; each run starts
// with R):
//
// | step | what is written | barrier before the next step | a power cut here leaves | the next run |
// |------|-----------------|------------------------------|-------------------------|--------------|
// | R | (nothing: recovery) | - | - | loads the manifest and marks the records the journal names unknown (an unreadable journal: every record); drops records of missing files; removes the slots' files a killed run left ("download.tmp.N", N up to stray_slots); takes up kept parts the list still names (their files moved to "download.tmp.partial.N", cut to their recorded bytes), removes the others and every kept file no record names |
// | 1 | the journal "<manifest>.pending": the unknown names and every recorded name the update may place (only when a manifest is on disk) | the journal is written to "<name>.tmp", fsynced, renamed, the directory fsynced | the old manifest, and a journal (old or new) | the journal's names are unknown: those files are fetched again |
// | 2 | a download (or a rebuild from an object or patch) into its slot | none (written only; the hash and size are checked on the bytes written) | a slot's file with any bytes | R removes it (or keeps it as a kept part, step 3) |
// | 3 | a kept part: the slot's bytes so far, then its record in "<manifest>.partial" | fdatasync of the slot's file before the records file is replaced whole (temporary file, fsync, rename, directory fsync); a slot written from byte 0 again loses its record first | a record naming only synced bytes of the version it names (the file may hold more) | resumes from the recorded bytes only (the file is cut there; the hash takes them again); a record of another size, hash or version goes with its file |
// | 4 | a new name (nothing at it): the checked slot renamed into place (renameat) | none of its own: the sync before the save (step 6) covers it | the name missing, or holding a file not yet recorded | the manifest does not vouch for it: fetched again |
// | 5 | replacements (a file already at the name): they wait (up to max_waiting files or 32 MiB), then ONE syncfs of the destination's file system, then each slot is exchanged with its name (renameat2 RENAME_EXCHANGE), in list order; the slot keeps the old version's file | syncfs before the first exchange; a slot's old file is written again only once its exchange is on disk (syncfs, or one already made since) | at every name the whole old version or the whole new one; the journal names each | the journal marks the record unknown: fetched again |
// | 6 | the manifest (every 10 s while files are placed, and at the end): the records of the placed files | syncfs of the destination's file system first; the manifest is written to "<name>.tmp", fsynced, renamed, the directory fsynced; a failed save ends the process (status 1) | the old or the new manifest, every file it records on disk | as R |
// | 7 | the journal again: the unknown names and the recorded names still to come | written as in step 1; a failure keeps the old journal, which covers more | old or new journal, each covering every placement not recorded | as R |
// | 8 | the end: the slots' files removed; the journal keeps only the unknown names (removed when there are none) | as step 7 | slots' files, a journal naming more than needed | R removes them; those names are fetched again |
//
// The list's own files beside the manifest (".serial", ".signed",
// ".signed-check", ".last-list") are the list fetch's (update/trusted_update.h,
// update/remote_manifest.h), each replaced whole the same way.
//
// One thread at a time. Results are plain ints (1 done, 0 failed, with the
// message said and the failure counted where the comment says so).
#ifndef VANDREL_UPDATE_STORE_UPDATE_STORE_H
#define VANDREL_UPDATE_STORE_UPDATE_STORE_H

#include <cstdint>

#include <string>
#include <vector>

#include "core/pointer_array.h"
#include "update/destination_dir.h"
#include "update/manifest.h"
#include "update/progress/update_progress.h"
#include "update/store/kept_parts.h"
#include "update/updater_settings.h"

// The opening of every line that reports a fault of this machine's.
constexpr const char* zarn_update_local_fault = "This machine's fault, not the server's: ";
// The mount point of the file system that holds directory: the highest
// directory above it on the same device.
std::string zarn_update_mount_point_of(const std::string& directory);
// "X KiB (N bytes) on the file system mounted at 'MOUNT', which has Y KiB
// (M bytes) free": what a write needs against what it has.
std::string zarn_update_room_figures(int64_t needed, int64_t free_bytes, const std::string& mount);
// What to do about lack bytes too few on mount: "free K bytes (Z KiB) on
// the file system mounted at 'MOUNT', then update again." (lack 0 or less:
// the room is there again).
std::string zarn_update_room_cure(int64_t lack, const std::string& mount);

class zarn_update_store {
 public:
  // Replacements wait for their common sync until this many files (or 32
  // MiB of listed bytes) are waiting, and at the end of the update: a sync
  // per file would cost more than the transfer of a small file, and one per
  // batch keeps the temporary files' room bounded.
  static const int max_waiting_files = 512;
  // Slots a run may use: the waiting placements and up to nine transfers
  // per connection (at most 16: eight pipelined and one ready); a run
  // removes the files of those it finds left by a run that was killed.
  static const int stray_slots_checked = max_waiting_files + 9 * 16 + 1;

  // Both must outlive this object.
  zarn_update_store(const zarn_update_settings& settings, zarn_update_progress& progress);
  // Frees the names; saves nothing.
  ~zarn_update_store();
  zarn_update_store(const zarn_update_store&) = delete;
  zarn_update_store& operator=(const zarn_update_store&) = delete;

  // ---- configuration (see zarn_file_updater for the rules) ----
  int set_destination(const char* dir);
  int check_destination();
  int set_tmp_file(const char* path);
  int check_tmp_file();
  // Stores path, loads the manifest and its journal, drops the records of
  // deleted files; counts entries_loaded and entries_remaining. 0 when the
  // file cannot be read or has a syntax error.
  int use_manifest(const char* path);
  // The names set above (owned here), or null.
  const char* tmp_file_name() const { return tmp_file_name_; }
  const char* destination_dir() const { return destination_dir_; }
  const char* manifest_file_name() const { return manifest_file_name_; }
  // The local manifest: what has been placed.
  const quv_file_manifest& manifest() const { return manifest_; }
  // 1 when the manifest records remote's name with its size and hash, and
  // the record is not unknown.
  int vouches_for(const quv_file_manifest_entry* remote) const;
  // The kept parts (step 3).
  zarn_kept_parts& kept() { return kept_; }

  // ---- slots and files (step 2) ----
  // A descriptor open for writing on slot's file (created afresh, or the
  // very file a placement left there); the temporary file's directory is
  // opened again once when it was not. -1 with errno.
  int open_slot(int slot);
  // The same without opening the directory again.
  int open_slot_fresh(int slot) { return destination_.open_temporary_for_writing(slot); }
  void remove_slot(int slot) { destination_.remove_temporary(slot); }
  int64_t slot_size(int slot) { return destination_.temporary_size(slot); }
  std::string slot_name(int slot) { return destination_.slot_name(slot); }
  // The same with the temporary file's directory, as messages name it.
  std::string slot_path(int slot);
  // Moves the kept file leaf into slot; its descriptor, or -1.
  int adopt_kept(int slot, const char* leaf) { return destination_.adopt_temporary(slot, leaf); }
  // name below the destination, opened for reading without following a
  // link; -1 when it cannot be.
  int open_file(const char* name) { return destination_.open_file(name); }
  // Slots over the pool: none busy but slot 0 (the temporary file's own
  // name, which stays out of it); the first free one, taken; one freed.
  void reset_slots() { slot_busy_.assign(1, 1); }
  int take_slot();
  void free_slot(int slot);
  // The first slot no waiting placement holds (the one-at-a-time update).
  int first_unwaited_slot() const { return static_cast<int>(waiting_.size()); }
  // Removes the slots' files a killed run left (step R).
  void remove_stray_slots() { destination_.remove_stray_slots(stray_slots_checked); }
  // Removes every slot's file, the temporary file's own name included.
  void remove_slot_files();

  // ---- room (before step 1) ----
  // Adds up the most bytes an update of entries holds on disk at once (see
  // room_check.cpp: the new files, the growth of replaced ones, the largest
  // replacements that may wait in slots with the old versions they leave
  // there, the kept bytes of routes in flight, the manifest and its
  // journal, each file rounded up to the file system's block) and compares
  // them with the free space (statvfs f_bavail) of the destination's file
  // system, and of the temporary file's when it is another. 1 when they
  // fit; 0 after the message (both figures, whose fault, what to do).
  // Writes nothing.
  int check_room(const PointerArray<quv_file_manifest_entry const>& entries);
  // The figures check_room compared, the last time it ran.
  int64_t room_needed() const { return room_needed_; }
  // After writing entry's file into slot failed with err (errno), its slot
  // already removed: what failed (the file, the slot's file and, with
  // source, the object or patch it was rebuilt from) and the system's error
  // text; for a full disk or quota (ENOSPC, EDQUOT) the bytes the file
  // needs and those free on the mount point that holds the slot, as
  // check_room words them; then whose fault it is and what to do. Returns
  // what to do (one sentence), for the summary.
  std::string report_write_failure(const quv_file_manifest_entry* entry, int slot, const char* source,
                                   int err);
  // 1 when the temporary file's file system has room for an intermediate
  // file of size bytes (a chain of two patches) beside the bytes in flight
  // check_room reserved; 0 when not (the chain is not taken).
  int room_for_intermediate(int64_t size);

  // ---- placements (steps 1, 4, 5, 7, 8) ----
  // Step 1, for an update of entries (kept until end_placements).
  void begin_placements(const PointerArray<quv_file_manifest_entry const>& entries);
  // The index of the first entry not yet placed (the journal covers it and
  // every one after it).
  void set_next_to_place(int index) { next_to_place_ = index; }
  // Step 8.
  void end_placements();
  // Makes the directories on the way to entry's name below the destination;
  // *replacing: 1 when a file already stands there. 0 (reported and
  // counted) when the name is unsafe, the directories cannot be made, or it
  // would replace a recorded file without the journal that allows it.
  int prepare_destination(const quv_file_manifest_entry* entry, int* replacing);
  // Step 4: renames slot's checked file to entry's name. 1 when done; 0
  // when the rename failed (the old version stays; errno says why).
  int place(const quv_file_manifest_entry* entry, int slot);
  // Reports (and notes for the summary, not counted) that entry's file
  // could not be put at its name or its directories made, with err the
  // errno of prepare_destination's or place's failure and rest the report's
  // end ("' - cannot write new version."). What stands in the way is named:
  // a link (ELOOP), a directory at the name (EISDIR) or a file on the way
  // (ENOTDIR); one that an update placed there (the manifest records it,
  // or files below it) is the earlier release's, so the server's list
  // turned a file into a directory or back: the server's fault, with what
  // the player can do meanwhile.
  void report_not_placed(const quv_file_manifest_entry* entry, int err, const char* rest);
  // Records a placed file (its record keeps its place; other records of
  // the name go), counts it, applies the save rule, reports the progress.
  void record_placement(const quv_file_manifest_entry* entry);
  // Step 5: queues a checked download that replaces a file at its name;
  // flushes the queue when it is full.
  void wait_for_placement(const quv_file_manifest_entry* entry, int slot);
  // Step 5: the one sync, then every waiting placement, recorded.
  void flush_placements();

  // ---- the save rhythm (steps 6 and 7; see zarn_file_updater) ----
  void try_save();
  void finish_save();
  void clear_save();

 private:
  void load_journal();
  int write_journal(int all_to_come);
  void save_or_exit();

  const zarn_update_settings& settings_;
  zarn_update_progress& progress_;
  zarn_update_destination destination_;  // the destination and temporary file, by descriptor
  quv_file_manifest manifest_;           // files already placed
  zarn_kept_parts kept_;
  char* manifest_file_name_ = nullptr;   // owned; where the manifest lives
  char* tmp_file_name_ = nullptr;        // owned; the temporary file (slot 0)
  char* destination_dir_ = nullptr;      // owned; root of the placed files
  int manifest_dirty_ = 0;               // 1 while changes are unsaved
  int64_t last_save_time_ = 0;           // seconds, see the save rule

  // The journal and the update it covers.
  const PointerArray<quv_file_manifest_entry const>* placing_ = nullptr;  // entries of the running update
  int next_to_place_ = 0;         // index of the first entry not yet placed
  int journal_ready_ = 1;         // 1: the journal covers every recorded name still to place
  int journal_holds_names_ = 0;   // 1: the journal on disk may name something
  int journal_holds_intent_ = 0;  // 1: it names more than the unknown records

  // Checked downloads that replace a file already at their name, waiting
  // for the one sync (see flush_placements), in list order; each in its
  // own slot.
  struct waiting_placement {
    const quv_file_manifest_entry* entry;
    int slot;
  };
  std::vector<waiting_placement> waiting_;
  size_t waiting_placed_ = 0;     // how many of them flush_placements has handled
  int64_t waiting_bytes_ = 0;     // their listed sizes
  std::vector<char> slot_busy_;   // over the pool: 1 for a slot in use (transfer or waiting)
  int64_t room_needed_ = 0;       // check_room's last sum
  int64_t room_in_flight_ = 0;    // of it, the bytes in slots while files are in flight
};

#endif
