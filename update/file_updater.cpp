// File updater: selection, download into the temporary file, size check,
// placement, manifest records and the save rules.
#include "update/file_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "http/http_connection_pool.h"
#include "http/http_downloader.h"
#include "os/file_ops.h"
#include "os/thread_blocker.h"
#include "update/remote_manifest.h"
#include "update/replacement_file.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;       // manifests and update
const int directory_mode = 0700;  // directories created for placed files
const int save_interval = 10;     // seconds between saves during an update
// Write buffer of the temporary file: a body arrives in 8 KiB pieces and
// is written in 32 KiB ones. Larger writes cost more system time, not less:
// the bytes have left the processor's caches before the kernel copies them.
const size_t tmp_write_buffer = 32 * 1024;
// Replacements wait for their common sync until max_waiting_files files, or
// this many listed bytes, are waiting (and at the end of the update): a sync
// per file would cost more than the transfer of a small file, and one per
// batch keeps the temporary files' room bounded.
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

int zarn_update_name_is_safe(const char* name) {
  if (!name || !name[0]) return 0;
  const char* component = name;
  for (const char* p = name;; p++) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return 0;
      if (*p == '\0') return 1;
      component = p + 1;
    }
  }
}

zarn_file_updater::zarn_file_updater()
    : manifest_file_name(nullptr), tmp_file_name(nullptr), destination_dir(nullptr),
      manifest_dirty(0), last_save_time(0), current_file_bytes(0),
      placing(nullptr), next_to_place(0), journal_ready(1), journal_holds_names(0),
      journal_holds_intent(0), waiting_placed(0), waiting_bytes(0) {}

zarn_file_updater::~zarn_file_updater() {
  if (download.stream) fclose(download.stream);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(download.hash));
  zarn_string_free(&manifest_file_name);
  zarn_string_free(&tmp_file_name);
  zarn_string_free(&destination_dir);
}

int64_t zarn_file_updater::now() const { return clock ? clock() : (int64_t)time(nullptr); }

void zarn_file_updater::user_print_status(const char* text) {
  if (print_callback) print_callback(user_data, text);
}

// ---- configuration ----------------------------------------------------------

int zarn_file_updater::set_download_target_directory(const char* dir) {
  zarn_string_free(&destination_dir);
  destination_dir = zarn_string_dup(dir);
  return check_download_path_base();
}

int zarn_file_updater::check_download_path_base() {
  if (!destination_dir) return 0;
  if (!zarn_create_and_check_writeable_directory(destination_dir, directory_mode, nullptr))
    return 0;
  int made_private = 0;
  int ok = destination_handle.open(destination_dir, &made_private);
  Buffer message;
  if (!ok && errno == EPERM) {
    message.append("Unable to use download target directory '");
    message.append(destination_dir);
    message.append("' - it belongs to another user.");
  } else if (made_private) {
    message.append("Download target directory '");
    message.append(destination_dir);
    message.append("' was writable by its group or others; it is now private (mode 0700).");
  }
  if (message.length() > 0) user_print_status(message);
  return ok;
}

int zarn_file_updater::set_download_tmp_filename(const char* path) {
  zarn_string_free(&tmp_file_name);
  tmp_file_name = zarn_string_dup(path);
  return check_download_tmp_filename();
}

int zarn_file_updater::check_download_tmp_filename() {
  if (!tmp_file_name || !destination_handle.open_temporary(tmp_file_name)) return 0;
  int fd = destination_handle.create_temporary();
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int zarn_file_updater::use_local_manifest(const char* path) {
  zarn_string_free(&manifest_file_name);
  manifest_file_name = zarn_string_dup(path);
  int n = local_manifest.load_file(path);
  if (path) load_journal();
  if (n < 0) return 0;
  char text[100];
  Buffer message;
  if (verbose) {
    snprintf(text, sizeof text, "Loaded %d entries from current manifest file '", n);
    message.append(text);
    message.append(path);
    message.append("'.");
    user_print_status(message);
  }
  entries_loaded = n;
  int m = local_manifest.remove_entries_for_deleted_files(destination_dir);
  if (m != n && verbose) {
    snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", m);
    user_print_status(text);
  }
  entries_remaining = m;
  return 1;
}

// Marks the records named in the manifest's journal as unknown; a journal
// that cannot be read marks every record.
void zarn_file_updater::load_journal() {
  std::string path = std::string(manifest_file_name) + quv_manifest_journal_suffix;
  int names = local_manifest.load_journal(path.c_str());
  if (names < 0) {
    Buffer message;
    message.append("Unable to read the manifest journal '");
    message.append(path.c_str());
    message.append("'; every recorded file is fetched again.");
    user_print_status(message);
    for (const quv_file_manifest_entry* e = local_manifest.head; e; e = e->next)
      local_manifest.mark_unknown(e->name);
  }
  journal_holds_names = names != 0;
}

int zarn_file_updater::use_local_exclude_manifest(const char* path) {
  int n = exclude_manifest.load_file(path);
  if (n < 0) return 0;
  if (verbose) {
    char text[100];
    Buffer message;
    snprintf(text, sizeof text, "Loaded %d entries from current exclude manifest file '", n);
    message.append(text);
    message.append(path);
    message.append("'.");
    user_print_status(message);
  }
  return 1;
}

// ---- selection ------------------------------------------------------------------

int zarn_file_updater::should_update_based_on_manifest_entry(const quv_file_manifest_entry* remote) {
  if (manifest_vouches_for(remote)) return 0;
  const quv_file_manifest_entry* local = local_manifest.get(remote);
  Buffer message;
  if (local && local_manifest.is_unknown(local)) {
    if (verbose) {
      message.append("File '");
      message.append(remote->name);
      message.append("' may differ from its record, should update.");
      user_print_status(message);
    }
    return 1;
  }
  if (local) {
    if (verbose) {
      char text[40];
      snprintf(text, sizeof text, "Expected %8lld, ", (long long)remote->size);
      message.append(text);
      message.append(remote->hash);
      user_print_status(message);
      message.clear();
      snprintf(text, sizeof text, "Previous %8lld, ", (long long)local->size);
      message.append(text);
      message.append(local->hash);
      message.append(" - file '");
      message.append(remote->name);
      message.append("'");
      user_print_status(message);
    }
    return 1;
  }
  if (verbose) {
    message.append("File '");
    message.append(remote->name);
    message.append("' missing, should update.");
    user_print_status(message);
  }
  return 1;
}

// 1 when the manifest records remote's name with its size and hash, and
// the record is not unknown.
int zarn_file_updater::manifest_vouches_for(const quv_file_manifest_entry* remote) const {
  const quv_file_manifest_entry* local = local_manifest.get(remote);
  return local && !local_manifest.is_unknown(local) && local->size == remote->size &&
         local->hash && remote->hash && strcmp(local->hash, remote->hash) == 0;
}

int zarn_file_updater::should_update(const quv_file_manifest_entry* remote) {
  if (!should_update_based_on_manifest_entry(remote)) return 0;
  return !filter_callback || filter_callback(remote->name);
}

// ---- one download -----------------------------------------------------------------

int zarn_file_updater::download_file(const char* host, const char* root, const char* name) {
  download.slot = 0;
  if (download_into_tmp(host, root, name, -1, nullptr) == download_ok) return 1;
  destination_handle.remove_temporary();
  return 0;
}

// Download, then write-out into the temporary file of download.slot:
// download_ok when it holds the whole body and is closed.
zarn_file_updater::download_outcome zarn_file_updater::download_into_tmp(
    const char* host, const char* root, const char* name, int64_t expected_size,
    const char* expected_hash) {
  if (!open_tmp_stream(download, expected_size, expected_hash)) return download_failed;
  int received = fetch_into_tmp_stream(host, root, name);
  int written = close_tmp_stream(download);
  if (!received) return download_failed;
  if (!written) {
    Buffer text;
    text.append("Error in zarn_file_updater::download_file(), unable to write temporary file '");
    text.append(tmp_file_name);
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return download_write_failed;
  }
  return download_ok;
}

// Opens d's temporary file slot (or takes fd, already open on it) for a
// new body and resets d.
// 0 (reported) when it cannot be opened.
int zarn_file_updater::open_tmp_stream(tmp_download& d, int64_t expected_size,
                                       const char* expected_hash, int fd) {
  if (!tmp_file_name) {
    if (fd >= 0) close(fd);
    library_code_notify("Error in zarn_file_updater::download_file(), no temporary file name.",
                        ZARN_NOTIFY_MISUSE, notify_code);
    return 0;
  }
  // Never written through a link planted there: created afresh, or the
  // very file a placement left in the slot.
  if (fd < 0) fd = destination_handle.open_temporary_for_writing(d.slot);
  if (fd < 0 && errno == EBADF && destination_handle.open_temporary(tmp_file_name))
    fd = destination_handle.open_temporary_for_writing(d.slot);
  d.stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!d.stream) {
    if (fd >= 0) close(fd);
    Buffer text;
    text.append("Error in zarn_file_updater::download_file(), unable to open temporary file '");
    text.append(tmp_file_name);
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return 0;
  }
  // The C library ignores a buffer size given without a buffer.
  d.buffer.resize(tmp_write_buffer);
  setvbuf(d.stream, d.buffer.data(), _IOFBF, d.buffer.size());
  d.expected = expected_size;
  d.announced = -1;
  d.received = 0;
  d.too_long = 0;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(d.hash));
  d.hash = nullptr;
  if (expected_hash) {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    if (hash && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(hash);
      hash = nullptr;
    }
    d.hash = hash;  // null: check_download fails the download
  }
  return 1;
}

// Sends the GET of root + "/" + name (no extra "/" before a name that
// begins with one) and hands the body to download_data_callback. 1 when
// the whole body arrived.
int zarn_file_updater::fetch_into_tmp_stream(const char* host, const char* root,
                                             const char* name) {
  Buffer path;
  start_file_path(root, name, &path);
  zarn_http_downloader downloader;
  downloader.progress_callback = download_progress_callback;
  downloader.data_callback = download_data_callback;
  downloader.user_data = this;
  downloader.set_connection(host, server_port, server_use_tls);
  return downloader.download(host, path);
}

// root + "/" + name (no extra "/" before a name that begins with one) into
// *path, said in verbose mode as the download's start.
void zarn_file_updater::start_file_path(const char* root, const char* name, Buffer* path) {
  path->append(root);
  if (!name || name[0] != '/') path->append("/");
  path->append(name);
  if (verbose) {
    Buffer text;
    text.append("Starting download of file '");
    text.append(*path);
    text.append("'.");
    user_print_status(text);
  }
}

// Writes out, cuts to what was written (a reused file may have been longer)
// and closes d's temporary file. 0 when its bytes could not all be written.
// Nothing is synced here: see flush_placements.
int zarn_file_updater::close_tmp_stream(tmp_download& d) {
  FILE* f = d.stream;
  d.stream = nullptr;
  int written = fflush(f) == 0;
  off_t length = written ? ftello(f) : -1;
  if (length < 0 || ftruncate(fileno(f), length) != 0) written = 0;
  if (fclose(f) != 0) written = 0;
  return written;
}

// The checks of d once complete: with a trusted key its SHA-256 must be
// the listed hash (otherwise it is discarded), and its size the listed
// size. *tmp_size: the size found, or -1.
zarn_file_updater::download_outcome zarn_file_updater::check_download(
    tmp_download& d, const quv_file_manifest_entry* entry, const char* expected_hash,
    int64_t* tmp_size) {
  *tmp_size = -1;
  if (expected_hash) {
    // The listed hash is the only proof that these bytes are the published
    // file: anything else is discarded before it can be placed or run.
    char hex[65];
    if (!d.rebuilt_hash.empty() && d.rebuilt_hash.size() < sizeof hex) {
      // Rebuilt from an object or patch: hashed as it was written.
      EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(d.hash));
      snprintf(hex, sizeof hex, "%s", d.rebuilt_hash.c_str());
    } else {
      zarn_update_sha256_final_hex(d.hash, hex);
    }
    d.hash = nullptr;
    if (!hex[0] || strcasecmp(hex, expected_hash) != 0) {
      destination_handle.remove_temporary(d.slot);
      Buffer text;
      text.append("Update refused: the SHA-256 of downloaded file '");
      text.append(entry->name);
      text.append("' does not match the signed list; the download was discarded.");
      library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
      return download_failed;
    }
  }
  *tmp_size = destination_handle.temporary_size(d.slot);
  return *tmp_size == entry->size ? download_ok : download_failed;
}

int zarn_file_updater::download_data_callback(void* updater, const unsigned char* data,
                                              int length) {
  zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
  return self->take_body_bytes(self->download, data, length);
}

// Hashes and writes a piece of d's body; 0 ends the download: a length
// that turned out wrong, or a write that failed (reported).
int zarn_file_updater::take_body_bytes(tmp_download& d, const unsigned char* data, int length) {
  if (length <= 0) return 1;
  d.received += length;
  if (d.expected >= 0) {
    // A wrong length is abandoned as soon as it shows.
    if ((d.announced >= 0 && d.announced != d.expected) || d.received > d.expected) {
      d.too_long = 1;
      return 0;
    }
  }
  if (!d.stream) return 0;
  if (d.hash && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(d.hash), data, (size_t)length) != 1)
    return 0;
  if (fwrite(data, 1, (size_t)length, d.stream) != (size_t)length) {
    library_code_notify(
        "Warning in zarn_file_updater::download_data_callback(), unable to write all data to "
        "disk.  Bailing.",
        ZARN_NOTIFY_FAILED, notify_code);
    return 0;
  }
  return 1;
}

void zarn_file_updater::download_progress_callback(void* updater, int64_t received, int64_t total) {
  zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
  self->download.announced = total;
  if (self->file_progress_callback) self->file_progress_callback(self->user_data, received, total);
  if (received == total) {
    self->current_file_bytes = 0;
    return;
  }
  self->current_file_bytes = received;
  self->try_file_save();
  self->progress_bytes = self->bytes_processed + self->current_file_bytes;
  if (self->overall_progress_callback)
    self->overall_progress_callback(self->user_data, self->progress_bytes, self->total_bytes);
}

void zarn_file_updater::remote_manifest_download_progress_callback(void* updater, int64_t received,
                                                                   int64_t total) {
  zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
  if (self->file_progress_callback) self->file_progress_callback(self->user_data, received, total);
}

// ---- updates ------------------------------------------------------------------------

int zarn_file_updater::update(const char* host, const char* root,
                              const PointerArray<quv_file_manifest_entry const>& entries) {
  if (!tmp_file_name) {
    user_print_status("No temporary download filename set.");
    return zarn_update_no_tmp_file;
  }
  if (!check_download_tmp_filename()) {
    user_print_status("Temporary file unwriteable.");
    return zarn_update_unwriteable;
  }
  if (!destination_dir) {
    user_print_status("No destination path set to store downloaded files.");
    return zarn_update_no_destination;
  }
  if (!check_download_path_base()) {
    user_print_status("Download base path appears to be unwriteable.");
    return zarn_update_unwriteable;
  }

  int n = entries.count();
  for (int i = 0; i < n; i++) total_bytes += entries.at(i)->size > 0 ? entries.at(i)->size : 0;
  files_to_update = n;
  clear_file_save();
  begin_placements(entries);
  if (connections > 0) {
    update_over_pool(host, root, entries);  // which removes stray slots itself
    flush_placements();
    finish_file_save();
    end_placements();
    return zarn_update_finished;
  }
  destination_handle.remove_stray_slots(stray_slots_checked);
  drop_partials();  // nothing is resumed with connections 0
  for (int i = 0; i < n; i++) {
    int attempted = update_entry_file(host, root, entries.at(i));
    next_to_place = i + 1;
    if (attempted && delay_between_files > 0) zarn_sleep_ms(delay_between_files);
  }
  flush_placements();
  finish_file_save();
  end_placements();
  return zarn_update_finished;
}

// One entry of the array-driven update: destination, download, check,
// place, record. Returns 0 when it ended before the download (no delay
// follows), else 1.
int zarn_file_updater::update_entry_file(const char* host, const char* root,
                                         const quv_file_manifest_entry* entry) {
  int replacing = 0;
  if (!prepare_destination(entry, &replacing)) return 0;
  const char* expected_hash = listed_hash_to_check(entry);
  download.slot = static_cast<int>(waiting.size());  // the first slot not waiting
  download_outcome outcome =
      download_into_tmp(host, root, entry->name, entry->size, expected_hash);
  conclude_download(download, entry, expected_hash, replacing, outcome);
  return 1;
}

// The hash a download of entry must have: with a trusted key, or over
// persistent connections from a list that states SHA-256 hashes, the listed
// one ("" when the list gives none, which nothing matches), else null.
const char* zarn_file_updater::listed_hash_to_check(const quv_file_manifest_entry* entry) const {
  return hashes_checked() ? (entry->hash ? entry->hash : "") : nullptr;
}

// After d's transfer ended with outcome: check, then place and record, or
// queue it when it replaces a file already there (replacing), or report
// the failure. Returns 1 when d's slot is queued for placement, 0 when the
// slot is free again.
int zarn_file_updater::conclude_download(tmp_download& d, const quv_file_manifest_entry* entry,
                                         const char* expected_hash, int replacing,
                                         download_outcome outcome) {
  int64_t tmp_size = -1;
  if (outcome == download_ok) outcome = check_download(d, entry, expected_hash, &tmp_size);
  bytes_processed += entry->size;
  if (verbose) {
    char text[120];
    snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", bytes_processed, total_bytes);
    user_print_status(text);
  }
  if (outcome == download_failed) {
    report_download_failure(d, entry, tmp_size);
  } else if (outcome == download_ok && replacing) {
    wait_for_placement(entry, d.slot);
    return 1;
  } else if (outcome == download_ok && place_download(entry, d.slot)) {
    // A new name needs no sync of its own: the manifest on disk vouches
    // for it only after the sync before the save that records it.
    record_placement(entry);
    return 0;
  } else {
    // The old version and its record stay as they were.
    report_update_failure(entry, errno == ELOOP && outcome == download_ok
                                     ? "' - a link is in the way."
                                     : "' - cannot write new version.");
    other_failures++;
  }
  destination_handle.remove_temporary(d.slot);
  return 0;
}

// Queues a checked download that replaces a file already at its name;
// flushes the queue when it is full.
void zarn_file_updater::wait_for_placement(const quv_file_manifest_entry* entry, int slot) {
  waiting.push_back(waiting_placement{entry, slot});
  waiting_bytes += entry->size;
  if (waiting.size() >= static_cast<size_t>(max_waiting_files) ||
      waiting_bytes >= max_waiting_bytes)
    flush_placements();
}

// Places the waiting downloads: one sync of the file system first puts all
// their bytes on disk, so that a power cut at any later moment leaves
// either the whole old version or the whole new one at each name (the
// journal already says that their records may differ); then each is
// renamed into place and recorded, in list order. A failed rename keeps the
// old version and its record.
void zarn_file_updater::flush_placements() {
  if (waiting.empty()) return;
  sync_destination_file_system(destination_dir);
  destination_handle.mark_synced();
  for (waiting_placed = 0; waiting_placed < waiting.size();) {
    waiting_placement placement = waiting[waiting_placed++];
    if (place_download(placement.entry, placement.slot)) {
      record_placement(placement.entry);
      continue;
    }
    report_update_failure(placement.entry, errno == ELOOP ? "' - a link is in the way."
                                                          : "' - cannot write new version.");
    other_failures++;
    destination_handle.remove_temporary(placement.slot);
  }
  for (const waiting_placement& placement : waiting)
    if (placement.slot < static_cast<int>(slot_busy.size())) slot_busy[placement.slot] = 0;
  waiting.clear();
  waiting_placed = 0;
  waiting_bytes = 0;
}

// Makes the directories on the way to entry's name below the destination;
// *replacing: 1 when a file already stands there. 0 (reported and counted)
// when the name is unsafe, the directories cannot be made, or it would
// replace a recorded file without the journal that allows it.
int zarn_file_updater::prepare_destination(const quv_file_manifest_entry* entry,
                                           int* replacing) {
  const char* name = entry->name;
  if (!zarn_update_name_is_safe(name)) {
    report_update_failure(entry, "' - unsafe file name.");
    other_failures++;
    bytes_processed += entry->size > 0 ? entry->size : 0;
    return 0;
  }
  if (entry->size < 0) {
    // A negative size would lift the size cap of the download.
    report_update_failure(entry, "' - negative size in the list.");
    other_failures++;
    return 0;
  }
  if (verbose) {
    Buffer updating;
    updating.append("Updating file '");
    updating.append(name);
    updating.append("'.");
    user_print_status(updating);
  }
  if (!destination_handle.prepare(name, replacing)) {
    report_update_failure(entry, errno == ELOOP ? "' - a link is in the way."
                                                : "' - cannot create directory.");
    other_failures++;
    return 0;
  }
  if (!journal_ready && local_manifest.get(entry)) {
    report_update_failure(entry, "' - cannot write new version.");
    other_failures++;
    bytes_processed += entry->size;
    return 0;
  }
  return 1;
}

// Renames the checked temporary file to entry's name below the destination.
// 1 when done; 0 when the rename failed (the old version stays).
int zarn_file_updater::place_download(const quv_file_manifest_entry* entry, int slot) {
  if (placement_stage_callback) placement_stage_callback(user_data, 0, entry->name);
  if (!destination_handle.place(entry->name, slot)) return 0;
  if (placement_stage_callback) placement_stage_callback(user_data, 1, entry->name);
  return 1;
}

// Records a placed file in the manifest (its record keeps its place; other
// records of the name go), counts it, applies the save rule and reports
// the overall progress.
void zarn_file_updater::record_placement(const quv_file_manifest_entry* entry) {
  local_manifest.update_entry(entry);
  local_manifest.drop_other_entries(local_manifest.get(entry));
  bytes_updated += entry->size;
  files_updated++;
  manifest_dirty = 1;
  try_file_save();
  progress_bytes = bytes_processed + current_file_bytes;
  if (overall_progress_callback) overall_progress_callback(user_data, progress_bytes, total_bytes);
}

// Prints "Unable to update file '", the name and the rest.
void zarn_file_updater::report_update_failure(const quv_file_manifest_entry* entry,
                                              const char* rest) {
  Buffer message;
  message.append("Unable to update file '");
  message.append(entry->name);
  message.append(rest);
  user_print_status(message);
}

// A failed download (transfer, size or hash): reported and counted; in
// verbose mode with the sizes that tell why.
void zarn_file_updater::report_download_failure(const tmp_download& d,
                                                const quv_file_manifest_entry* entry,
                                                int64_t tmp_size) {
  report_update_failure(entry, "' - download failed.");
  download_failures++;
  if (!verbose) return;
  char text[120];
  if (d.too_long && d.announced >= 0 && d.announced != entry->size)
    snprintf(text, sizeof text, "Listed size %lld bytes, server announced %lld bytes.", (long long)entry->size,
             (long long)d.announced);
  else if (d.too_long)
    snprintf(text, sizeof text, "Listed size %lld bytes, received %lld bytes or more.", (long long)entry->size,
             (long long)d.received);
  else if (tmp_size >= 0)
    snprintf(text, sizeof text, "Listed size %lld bytes, received %lld bytes.", (long long)entry->size,
             (long long)tmp_size);
  else
    return;
  user_print_status(text);
}

int zarn_file_updater::update(const char* host, const char* root, const char* list) {
  if (!manifest_file_name) {
    user_print_status("No manifest filename set.");
    return zarn_update_no_manifest;
  }
  if (!tmp_file_name) {
    user_print_status("No temporary download filename set.");
    return zarn_update_no_tmp_file;
  }
  if (!destination_dir) {
    user_print_status("No destination path set to store downloaded files.");
    return zarn_update_no_destination;
  }

  http_fetch_remote_manifest_data fetcher;
  fetcher.progress_callback = remote_manifest_download_progress_callback;
  fetcher.progress_context = this;
  Buffer path, message;
  path.append(root);
  path.append("/");
  path.append(list);
  zarn_update_endpoint server;
  memset(&server, 0, sizeof server);
  snprintf(server.host, sizeof server.host, "%s", host ? host : "");
  server.port = server_port;
  server.use_tls = server_use_tls;
  std::string serial_file = std::string(manifest_file_name) + zarn_update_serial_suffix;
  std::string kept_list_file = std::string(manifest_file_name) + zarn_update_kept_list_suffix;
  // The first run after a key is set: nothing recorded was checked yet. The
  // marker beside the manifest stands until a run has checked every recorded
  // file and fetched all that differ, so a check that was cut short, or whose
  // downloads failed, is made again by the next run (the kept list alone
  // would say that it was done).
  std::string recheck_file = std::string(manifest_file_name) + zarn_update_recheck_suffix;
  struct stat kept;
  int check_recorded = hashes_required() && ((lstat(kept_list_file.c_str(), &kept) != 0 &&
                                              errno == ENOENT) ||
                                             lstat(recheck_file.c_str(), &kept) == 0);
  if (check_recorded && !zarn_replace_file_with(recheck_file.c_str(), "")) {
    // (Whatever stands there, a FIFO or a link, is replaced, not opened.)
    message.append("Unable to write the marker '");
    message.append(recheck_file.c_str());
    message.append("'; the recorded files are checked again by the next run.");
    user_print_status(message);
    message.clear();
  }
  // The selection below passes over an up-to-date entry without a word: the
  // fetcher need not keep it, except on that first run, which checks every
  // recorded file against the list.
  if (!check_recorded) {
    fetcher.keep_context = this;
    fetcher.keep_entry = [](void* updater, const quv_file_manifest_entry* entry) {
      zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
      return self->exclude_manifest.contains(entry) || !self->manifest_vouches_for(entry) ? 1 : 0;
    };
  }
  int n = fetch_remote_list(fetcher, server, path, trusted_public_key, manifest_file_name, now());
  if (n < 0) {
    message.append("Error fetching update file '");
    message.append(list);
    message.append("' from remote server, aborting update.");
    user_print_status(message);
    return zarn_update_fetch_failed;
  }
  remote_records = n;
  listed_entries = fetcher.entries();
  // The recorded files are read below the destination's descriptor.
  if (check_recorded && !check_download_path_base()) check_recorded = 0;
  char text[100];
  if (verbose) {
    snprintf(text, sizeof text, "Retrieved %d records from remote server.", n);
    user_print_status(text);
  }

  PointerArray<quv_file_manifest_entry const> selection;
  for (const quv_file_manifest_entry* e = fetcher.entries(); e; e = e->next) {
    if (exclude_manifest.contains(e)) {
      message.clear();
      message.append("Skipping file '");
      message.append(e->name);
      message.append("'.");
      user_print_status(message);
      skipped++;
      continue;
    }
    int take = should_update_based_on_manifest_entry(e);
    int differs = !take && check_recorded && !matches_listed_hash(e);
    if (!(take || differs) || (filter_callback && !filter_callback(e->name))) continue;
    if (differs) {
      message.clear();
      message.append("File '");
      message.append(e->name);
      message.append("' does not match the signed list, fetching it again.");
      user_print_status(message);
    }
    selection.push(e);
  }
  files_to_update = selection.count();
  int result = zarn_update_finished;
  if (files_to_update == 1) {
    user_print_status("One file to update.");
  } else if (files_to_update > 1) {
    snprintf(text, sizeof text, "%d files to update.", files_to_update);
    user_print_status(text);
  } else {
    if (verbose) user_print_status("Everything appears to be up to date already.");
  }
  if (files_to_update > 0)
    result = update(host, root, selection);
  else
    drop_leftovers();
  listed_entries = nullptr;
  if (check_recorded && result == zarn_update_finished && download_failures == 0 &&
      other_failures == 0)
    unlink(recheck_file.c_str());
  return result;
}

// A run with nothing to fetch still clears what a killed run may have
// left: the slots' files (the temporary file's own name included) and the
// partial downloads the list no longer asks for (all of them with
// connections 0).
void zarn_file_updater::drop_leftovers() {
  PointerArray<quv_file_manifest_entry const> none;
  if (connections > 0)
    load_partials(none);
  else
    drop_partials();
  destination_handle.remove_stray_slots(stray_slots_checked);
  destination_handle.remove_temporaries();
  destination_handle.remove_temporary(0);
}

int zarn_file_updater::fetch_remote_list(http_fetch_remote_manifest_data& fetcher,
                                         const zarn_update_endpoint& server, const char* path,
                                         const char* public_key, const char* local_manifest,
                                         int64_t now) {
  std::string base = local_manifest ? local_manifest : "";
  std::string serial_file = base + zarn_update_serial_suffix;
  std::string kept_list_file = base + zarn_update_kept_list_suffix;
  const char* kept_list = public_key && public_key[0] ? kept_list_file.c_str() : nullptr;
  int count;
  if (connections <= 0) {
    count = zarn_update_fetch_list(fetcher, server, path, public_key, serial_file.c_str(), now,
                                   kept_list);
  } else if (!open_pool(server.host)) {
    fetcher.reset();
    count = -1;
  } else {
    std::string copy_file = base + zarn_update_list_copy_suffix;
    count = zarn_update_fetch_list_over_pool(fetcher, *pool, server, path, public_key,
                                             serial_file.c_str(), now, kept_list,
                                             copy_file.c_str());
  }
  list_hashes_sha256 = count >= 0 && fetcher.list_hashes_sha256();
  // The index of objects and patches, when the list names one and states
  // that its hashes are SHA-256 (the routes rebuild files to those).
  if (list_hashes_sha256 && connections > 0) {
    patch_index_name = fetcher.index_name();
    patch_index_hash = fetcher.index_hash();
    patch_index_size = fetcher.index_size();
  }
  return count;
}

// 1 when the file of remote below the destination (opened by
// check_download_path_base), opened without following a link, has remote's
// size and SHA-256.
int zarn_file_updater::matches_listed_hash(const quv_file_manifest_entry* remote) {
  if (!zarn_update_name_is_safe(remote->name) || !remote->hash) return 0;
  int fd = destination_handle.open_file(remote->name);
  if (fd < 0) return 0;
  char hex[65];
  int64_t size = 0;
  int ok = zarn_update_sha256_of_descriptor(fd, hex, &size);
  close(fd);
  return ok && size == remote->size && strcasecmp(hex, remote->hash) == 0;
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
void zarn_file_updater::begin_placements(
    const PointerArray<quv_file_manifest_entry const>& entries) {
  placing = &entries;
  next_to_place = 0;
  journal_ready = 1;
  if (!manifest_file_name || entries.count() == 0 ||
      !zarn_filename_is_regular_file(manifest_file_name))
    return;  // no record on disk that a placement could contradict
  journal_ready = write_journal(1);
}

// The journal after an update: only the unknown records stay named.
void zarn_file_updater::end_placements() {
  placing = nullptr;
  next_to_place = 0;
  // The slots hold replaced versions (or nothing): none is kept.
  destination_handle.remove_temporaries();
  if (journal_holds_intent) write_journal(0);
}

// Writes the journal: the unknown records' names and, while an update runs,
// the names from the next entry to place on (every safe one with
// all_to_come, else those the manifest records). 1 when written.
int zarn_file_updater::write_journal(int all_to_come) {
  std::string path = std::string(manifest_file_name) + quv_manifest_journal_suffix;
  std::vector<const char*> names = local_manifest.unknown_names();
  size_t unknown = names.size();
  for (size_t i = waiting_placed; i < waiting.size(); i++) {
    const quv_file_manifest_entry* entry = waiting[i].entry;
    if (!local_manifest.is_unknown(entry) && local_manifest.get(entry)) names.push_back(entry->name);
  }
  for (int i = next_to_place; placing && i < placing->count(); i++) {
    const quv_file_manifest_entry* entry = placing->at(i);
    if (!zarn_update_name_is_safe(entry->name) || local_manifest.is_unknown(entry)) continue;
    if (all_to_come || local_manifest.get(entry)) names.push_back(entry->name);
  }
  if (!quv_write_manifest_journal(path.c_str(), names)) {
    Buffer message;
    message.append("Unable to write the manifest journal '");
    message.append(path.c_str());
    message.append("'.");
    user_print_status(message);
    return 0;
  }
  journal_holds_intent = names.size() > unknown;
  journal_holds_names = !names.empty();
  return 1;
}

// ---- manifest save rules -------------------------------------------------------------

void zarn_file_updater::save_or_exit() {
  sync_destination_file_system(destination_dir);
  destination_handle.mark_synced();
  if (!local_manifest.save_file(manifest_file_name)) {
    user_print_status("Error - unable to save manifest file.  Bailing out.");
    exit(1);
  }
  manifest_dirty = 0;
  // What the manifest now records is on disk: the journal keeps only what
  // it still has to cover (a failure keeps the old journal, which covers
  // more). During an update that began without a manifest on disk, this
  // first save is what makes later placements replace recorded files, so
  // the journal must name them from now on.
  if (journal_holds_names || placing) {
    int had_journal = journal_holds_names;
    if (!write_journal(0) && !had_journal) journal_ready = 0;
  }
}

void zarn_file_updater::try_file_save() {
  int64_t t = now();
  if (manifest_dirty) {
    if (t - last_save_time <= save_interval) return;
    if (verbose) user_print_status("Saving file manifest.");
    save_or_exit();
  }
  last_save_time = t;
}

void zarn_file_updater::finish_file_save() {
  if (!manifest_dirty) return;
  if (verbose) user_print_status("Saving file manifest due to completion.");
  save_or_exit();
  last_save_time = now();
}

void zarn_file_updater::clear_file_save() {
  last_save_time = now();
  manifest_dirty = 0;
}

void zarn_file_updater::update_progress() {
  try_file_save();
  if (overall_progress_callback) overall_progress_callback(user_data, progress_bytes, total_bytes);
}
