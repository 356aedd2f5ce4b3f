// The on-disk store: names, slots, placements with their syncs, the journal
// and the manifest's saves (the protocol in update_store.h).
#include "update/store/update_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "http/http_text.h"
#include "os/file_ops.h"
#include "update/file_updater.h"

namespace {

const int directory_mode = 0700;  // directories created for placed files
const int save_interval = 10;     // seconds between saves during an update
// Replacements wait for their common sync until max_waiting_files files, or
// this many listed bytes, are waiting (and at the end of the update).
const int64_t max_waiting_bytes = 32 * 1024 * 1024;

// Writes out everything still cached for the file system that holds
// directory (the placed files, their directory entries and renames, and the
// temporary files that wait to replace recorded ones), so that a manifest
// saved afterwards never records a file that could still be lost.
void sync_destination_file_system(const char* directory) {
  if (!directory || !directory[0]) {
    sync();
    return;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    sync();
    return;
  }
#ifdef __linux__
  if (syncfs(fd) != 0) sync();
#else
  sync();
#endif
  close(fd);
}

}  // namespace

zarn_update_store::zarn_update_store(const zarn_update_settings& settings,
                                     zarn_update_progress& progress)
    : settings_(settings), progress_(progress), kept_(destination_, settings, progress) {}

zarn_update_store::~zarn_update_store() {
  zarn_string_free(&manifest_file_name_);
  zarn_string_free(&tmp_file_name_);
  zarn_string_free(&destination_dir_);
}

// ---- configuration ----------------------------------------------------------

int zarn_update_store::set_destination(const char* dir) {
  zarn_string_free(&destination_dir_);
  destination_dir_ = zarn_string_dup(dir);
  return check_destination();
}

int zarn_update_store::check_destination() {
  if (!destination_dir_) return 0;
  if (!zarn_create_and_check_writeable_directory(destination_dir_, directory_mode, nullptr))
    return 0;
  int made_private = 0;
  int ok = destination_.open(destination_dir_, &made_private);
  Buffer message;
  if (!ok && errno == EPERM) {
    message.append("Unable to use download target directory '");
    message.append(destination_dir_);
    message.append("' - it belongs to another user.");
  } else if (made_private) {
    message.append("Download target directory '");
    message.append(destination_dir_);
    message.append("' was writable by its group or others; it is now private (mode 0700).");
  }
  if (message.length() > 0) progress_.say(message);
  return ok;
}

int zarn_update_store::set_tmp_file(const char* path) {
  zarn_string_free(&tmp_file_name_);
  tmp_file_name_ = zarn_string_dup(path);
  return check_tmp_file();
}

int zarn_update_store::check_tmp_file() {
  if (!tmp_file_name_ || !destination_.open_temporary(tmp_file_name_)) return 0;
  int fd = destination_.create_temporary();
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int zarn_update_store::use_manifest(const char* path) {
  zarn_string_free(&manifest_file_name_);
  manifest_file_name_ = zarn_string_dup(path);
  kept_.set_manifest(manifest_file_name_);
  int n = manifest_.load_file(path);
  if (path) load_journal();
  if (n < 0) return 0;
  char text[100];
  Buffer message;
  if (settings_.verbose) {
    snprintf(text, sizeof text, "Loaded %d entries from current manifest file '", n);
    message.append(text);
    message.append(path);
    message.append("'.");
    progress_.say(message);
  }
  progress_.counters().entries_loaded = n;
  int m = manifest_.remove_entries_for_deleted_files(destination_dir_);
  if (m != n && settings_.verbose) {
    snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", m);
    progress_.say(text);
  }
  progress_.counters().entries_remaining = m;
  return 1;
}

// Marks the records named in the manifest's journal as unknown; a journal
// that cannot be read marks every record.
void zarn_update_store::load_journal() {
  std::string path = std::string(manifest_file_name_) + quv_manifest_journal_suffix;
  int names = manifest_.load_journal(path.c_str());
  if (names < 0) {
    Buffer message;
    message.append("Unable to read the manifest journal '");
    message.append(path.c_str());
    message.append("'; every recorded file is fetched again.");
    progress_.say(message);
    for (const quv_file_manifest_entry* e = manifest_.head; e; e = e->next)
      manifest_.mark_unknown(e->name);
  }
  journal_holds_names_ = names != 0;
}

int zarn_update_store::vouches_for(const quv_file_manifest_entry* remote) const {
  const quv_file_manifest_entry* local = manifest_.get(remote);
  return local && !manifest_.is_unknown(local) && local->size == remote->size &&
         local->hash && remote->hash && strcmp(local->hash, remote->hash) == 0;
}

// ---- slots --------------------------------------------------------------------------

int zarn_update_store::open_slot(int slot) {
  // Never written through a link planted there: created afresh, or the
  // very file a placement left in the slot.
  int fd = destination_.open_temporary_for_writing(slot);
  if (fd < 0 && errno == EBADF && destination_.open_temporary(tmp_file_name_))
    fd = destination_.open_temporary_for_writing(slot);
  return fd;
}

int zarn_update_store::take_slot() {
  for (size_t i = 1; i < slot_busy_.size(); i++) {
    if (!slot_busy_[i]) {
      slot_busy_[i] = 1;
      return static_cast<int>(i);
    }
  }
  slot_busy_.push_back(1);
  return static_cast<int>(slot_busy_.size() - 1);
}

void zarn_update_store::free_slot(int slot) {
  if (slot < static_cast<int>(slot_busy_.size())) slot_busy_[static_cast<size_t>(slot)] = 0;
}

void zarn_update_store::remove_slot_files() {
  destination_.remove_stray_slots(stray_slots_checked);
  destination_.remove_temporaries();
  destination_.remove_temporary(0);
}

// ---- the manifest journal ---------------------------------------------------------------

// The manifest on disk must never vouch for bytes that are not its file's.
// Before the first file of an update may be renamed over a recorded one,
// the journal beside the manifest names every file the update may place
// (written whole and synced once); each save of the manifest afterwards
// leaves in it only the unknown records and the recorded names still to
// come. A crash at any moment leaves every replaced file named there, and
// the next load treats its record as unknown. Per file this costs nothing
// that grows with the manifest.
void zarn_update_store::begin_placements(const PointerArray<quv_file_manifest_entry const>& entries) {
  placing_ = &entries;
  next_to_place_ = 0;
  journal_ready_ = 1;
  if (!manifest_file_name_ || entries.count() == 0 ||
      !zarn_filename_is_regular_file(manifest_file_name_))
    return;  // no record on disk that a placement could contradict
  journal_ready_ = write_journal(1);
}

// The journal after an update: only the unknown records stay named.
void zarn_update_store::end_placements() {
  placing_ = nullptr;
  next_to_place_ = 0;
  // The slots hold replaced versions (or nothing): none is kept.
  destination_.remove_temporaries();
  if (journal_holds_intent_) write_journal(0);
}

// Writes the journal: the unknown records' names and, while an update runs,
// the names from the next entry to place on (every safe one with
// all_to_come, else those the manifest records). 1 when written.
int zarn_update_store::write_journal(int all_to_come) {
  std::string path = std::string(manifest_file_name_) + quv_manifest_journal_suffix;
  std::vector<const char*> names = manifest_.unknown_names();
  size_t unknown = names.size();
  for (size_t i = waiting_placed_; i < waiting_.size(); i++) {
    const quv_file_manifest_entry* entry = waiting_[i].entry;
    if (!manifest_.is_unknown(entry) && manifest_.get(entry)) names.push_back(entry->name);
  }
  for (int i = next_to_place_; placing_ && i < placing_->count(); i++) {
    const quv_file_manifest_entry* entry = placing_->at(i);
    if (!zarn_update_name_is_safe(entry->name) || manifest_.is_unknown(entry)) continue;
    if (all_to_come || manifest_.get(entry)) names.push_back(entry->name);
  }
  if (!quv_write_manifest_journal(path.c_str(), names)) {
    Buffer message;
    message.append("Unable to write the manifest journal '");
    message.append(path.c_str());
    message.append("'.");
    progress_.say(message);
    return 0;
  }
  journal_holds_intent_ = names.size() > unknown;
  journal_holds_names_ = !names.empty();
  return 1;
}

// ---- placements ---------------------------------------------------------------------

int zarn_update_store::prepare_destination(const quv_file_manifest_entry* entry, int* replacing) {
  zarn_update_counters& counters = progress_.counters();
  const char* name = entry->name;
  if (!zarn_update_name_is_safe(name)) {
    progress_.update_failure(entry, "' - unsafe file name.", zarn_update_fault_remote,
                             "tell the server's operator: the list names a file outside the destination.");
    counters.other_failures++;
    counters.bytes_processed += entry->size > 0 ? entry->size : 0;
    return 0;
  }
  if (entry->size < 0) {
    // A negative size would lift the size cap of the download.
    progress_.update_failure(entry, "' - negative size in the list.", zarn_update_fault_remote,
                             "tell the server's operator: the list gives the file a negative size.");
    counters.other_failures++;
    return 0;
  }
  if (settings_.verbose) {
    Buffer updating;
    updating.append("Updating file '");
    updating.append(name);
    updating.append("'.");
    progress_.say(updating);
  }
  if (!destination_.prepare(name, replacing)) {
    report_not_placed(entry, errno, "' - cannot create directory.");
    counters.other_failures++;
    return 0;
  }
  if (!journal_ready_ && manifest_.get(entry)) {
    // The journal that would allow the replacement could not be written.
    progress_.update_failure(entry, "' - cannot write new version.", zarn_update_fault_local,
                             std::string(zarn_http_text::file_failure_advice(EIO)) + ".");
    counters.other_failures++;
    counters.bytes_processed += entry->size;
    return 0;
  }
  return 1;
}

int zarn_update_store::place(const quv_file_manifest_entry* entry, int slot) {
  if (settings_.placement_stage_callback)
    settings_.placement_stage_callback(settings_.user_data, 0, entry->name);
  if (!destination_.place(entry->name, slot)) return 0;
  if (settings_.placement_stage_callback)
    settings_.placement_stage_callback(settings_.user_data, 1, entry->name);
  return 1;
}

void zarn_update_store::report_not_placed(const quv_file_manifest_entry* entry, int err, const char* rest) {
  if (err == ELOOP) {
    progress_.update_failure(entry, "' - a link is in the way.", zarn_update_fault_local,
                             "remove or move away the link at that name in the destination, then update again.");
    return;
  }
  int directory = 0;
  std::string blocker = err == ENOTDIR || err == EISDIR ? destination_.in_the_way(entry->name, &directory) : "";
  if (err == EISDIR) rest = "' - a directory is in the way.";
  if (blocker.empty()) {
    progress_.update_failure(entry, rest, zarn_update_fault_local,
                             std::string(zarn_http_text::file_failure_advice(err)) + ".");
    return;
  }
  // Placed by an update: the manifest records the file, or files below the
  // directory.
  std::string below = blocker + "/";
  int placed = 0;
  for (const quv_file_manifest_entry* e = manifest_.head; e && !placed; e = e->next)
    placed = e->name && (directory ? strncmp(e->name, below.c_str(), below.size()) == 0 : blocker == e->name);
  const char* kind = directory ? "directory" : "file";
  std::string cure;
  if (placed)
    cure = std::string("the list now needs ") + (directory ? "a file" : "a directory") + " at '" + blocker +
           "', where the " + kind + " of an earlier release stands: tell the server's operator (a new release " +
           (directory ? "turned a directory into a file" : "turned a file into a directory") +
           "); until then, move the " + kind + " '" + blocker + "' out of the destination, then update again.";
  else
    cure = std::string("the ") + kind + " '" + blocker + "', which no update placed, stands where the list needs " +
           (directory ? "a file" : "a directory") + ": move it out of the destination, then update again.";
  progress_.update_failure(entry, rest, placed ? zarn_update_fault_remote : zarn_update_fault_local, cure);
}

void zarn_update_store::record_placement(const quv_file_manifest_entry* entry) {
  manifest_.update_entry(entry);
  manifest_.drop_other_entries(manifest_.get(entry));
  progress_.placed(entry);
  manifest_dirty_ = 1;
  try_save();
  progress_.overall();
}

void zarn_update_store::wait_for_placement(const quv_file_manifest_entry* entry, int slot) {
  waiting_.push_back(waiting_placement{entry, slot});
  waiting_bytes_ += entry->size;
  if (waiting_.size() >= static_cast<size_t>(max_waiting_files) ||
      waiting_bytes_ >= max_waiting_bytes)
    flush_placements();
}

// One sync of the file system first puts all the waiting bytes on disk, so
// that a power cut at any later moment leaves either the whole old version
// or the whole new one at each name (the journal already says that their
// records may differ); then each is renamed into place and recorded, in
// list order. A failed rename keeps the old version and its record.
void zarn_update_store::flush_placements() {
  if (waiting_.empty()) return;
  sync_destination_file_system(destination_dir_);
  destination_.mark_synced();
  for (waiting_placed_ = 0; waiting_placed_ < waiting_.size();) {
    waiting_placement placement = waiting_[waiting_placed_++];
    if (place(placement.entry, placement.slot)) {
      record_placement(placement.entry);
      continue;
    }
    report_not_placed(placement.entry, errno, "' - cannot write new version.");
    progress_.counters().other_failures++;
    destination_.remove_temporary(placement.slot);
  }
  for (const waiting_placement& placement : waiting_) free_slot(placement.slot);
  waiting_.clear();
  waiting_placed_ = 0;
  waiting_bytes_ = 0;
}

// ---- manifest save rules -------------------------------------------------------------

void zarn_update_store::save_or_exit() {
  sync_destination_file_system(destination_dir_);
  destination_.mark_synced();
  if (!manifest_.save_file(manifest_file_name_)) {
    int err = errno;
    progress_.say("Error - unable to save manifest file.  Bailing out.");
    // The old manifest stays; what failed and what to do.
    zarn_http_text::report_file_failure("saving", manifest_file_name_, err);
    exit(1);
  }
  manifest_dirty_ = 0;
  // What the manifest now records is on disk: the journal keeps only what
  // it still has to cover (a failure keeps the old journal, which covers
  // more). During an update that began without a manifest on disk, this
  // first save is what makes later placements replace recorded files, so
  // the journal must name them from now on.
  if (journal_holds_names_ || placing_) {
    int had_journal = journal_holds_names_;
    if (!write_journal(0) && !had_journal) journal_ready_ = 0;
  }
}

void zarn_update_store::try_save() {
  int64_t t = settings_.now();
  if (manifest_dirty_) {
    if (t - last_save_time_ <= save_interval) return;
    if (settings_.verbose) progress_.say("Saving file manifest.");
    save_or_exit();
  }
  last_save_time_ = t;
}

void zarn_update_store::finish_save() {
  if (!manifest_dirty_) return;
  if (settings_.verbose) progress_.say("Saving file manifest due to completion.");
  save_or_exit();
  last_save_time_ = settings_.now();
}

void zarn_update_store::clear_save() {
  last_save_time_ = settings_.now();
  manifest_dirty_ = 0;
}
