// File updater: selection, download into the temporary file, size check,
// placement, manifest records and the save rules.
#include "update/file_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "http/http_downloader.h"
#include "os/file_ops.h"
#include "os/thread_blocker.h"
#include "update/remote_manifest.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;       // manifests and update
const int directory_mode = 0700;  // directories created for placed files
const int save_interval = 10;     // seconds between saves during an update
// Write buffer of the temporary file: a body arrives in 8 KiB pieces and
// is written in 32 KiB ones. Larger writes cost more system time, not less:
// the bytes have left the processor's caches before the kernel copies them.
const size_t tmp_write_buffer = 32 * 1024;

// Writes out everything still cached for the file system that holds
// directory (the directory entries and renames of the placed files, whose
// bytes were synced before each rename), so that a manifest saved afterwards
// never records a file that could still be lost.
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

// Destination path of a name: directory + "/" + name, or the name alone when
// the directory is null or empty.
void build_destination_path(Buffer& path, const char* directory, const char* name) {
  path.clear();
  if (directory && directory[0]) {
    path.append(directory);
    path.append("/");
  }
  path.append(name);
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
      download_stream(nullptr), download_expected(-1), download_announced(-1),
      download_received(0), download_too_long(0), download_hash(nullptr) {}

zarn_file_updater::~zarn_file_updater() {
  if (download_stream) fclose(download_stream);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(download_hash));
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
  return zarn_create_and_check_writeable_directory(destination_dir, directory_mode, nullptr);
}

int zarn_file_updater::set_download_tmp_filename(const char* path) {
  zarn_string_free(&tmp_file_name);
  tmp_file_name = zarn_string_dup(path);
  return check_download_tmp_filename();
}

int zarn_file_updater::check_download_tmp_filename() {
  if (!tmp_file_name) return 0;
  if (!zarn_recursive_mkdir(tmp_file_name, directory_mode, nullptr)) return 0;
  FILE* f = fopen(tmp_file_name, "wb");
  if (!f) return 0;
  fclose(f);
  return 1;
}

int zarn_file_updater::use_local_manifest(const char* path) {
  zarn_string_free(&manifest_file_name);
  manifest_file_name = zarn_string_dup(path);
  int n = local_manifest.load_file(path);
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
  const quv_file_manifest_entry* local = local_manifest.get(remote);
  if (local && local->size == remote->size && local->hash && remote->hash &&
      strcmp(local->hash, remote->hash) == 0)
    return 0;
  Buffer message;
  if (local) {
    if (verbose) {
      char text[40];
      snprintf(text, sizeof text, "Expected %8d, ", remote->size);
      message.append(text);
      message.append(remote->hash);
      user_print_status(message);
      message.clear();
      snprintf(text, sizeof text, "Previous %8d, ", local->size);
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

int zarn_file_updater::should_update(const quv_file_manifest_entry* remote) {
  if (!should_update_based_on_manifest_entry(remote)) return 0;
  return !filter_callback || filter_callback(remote->name);
}

// ---- one download -----------------------------------------------------------------

int zarn_file_updater::download_file(const char* host, const char* root, const char* name) {
  return download_into_tmp(host, root, name, -1, nullptr, 1) == download_ok;
}

zarn_file_updater::download_outcome zarn_file_updater::download_into_tmp(const char* host,
                                                                         const char* root,
                                                                         const char* name,
                                                                         int64_t expected_size,
                                                                         const char* expected_hash,
                                                                         int sync_to_disk) {
  Buffer text;
  // The stream's buffer must outlive its fclose below; the C library ignores
  // a buffer size given without a buffer.
  std::vector<char> stream_buffer(tmp_write_buffer);
  if (!tmp_file_name) {
    library_code_notify("Error in zarn_file_updater::download_file(), no temporary file name.",
                        ZARN_NOTIFY_MISUSE, notify_code);
    return download_failed;
  }
  download_stream = fopen(tmp_file_name, "wb");
  if (!download_stream) {
    text.append("Error in zarn_file_updater::download_file(), unable to open temporary file '");
    text.append(tmp_file_name);
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return download_failed;
  }
  setvbuf(download_stream, stream_buffer.data(), _IOFBF, stream_buffer.size());
  download_expected = expected_size;
  download_announced = -1;
  download_received = 0;
  download_too_long = 0;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(download_hash));
  download_hash = nullptr;
  if (expected_hash) {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    if (hash && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(hash);
      hash = nullptr;
    }
    download_hash = hash;  // null: the check below fails the download
  }

  Buffer path;
  path.append(root);
  if (!name || name[0] != '/') path.append("/");
  path.append(name);
  if (verbose) {
    text.append("Starting download of file '");
    text.append(path);
    text.append("'.");
    user_print_status(text);
  }

  int ok;
  {
    zarn_http_downloader downloader;
    downloader.progress_callback = download_progress_callback;
    downloader.data_callback = download_data_callback;
    downloader.user_data = this;
    downloader.set_connection(host, server_port, server_use_tls);
    ok = downloader.download(host, path);
  }

  // Out of the C library's buffer, and onto the disk before it is renamed
  // over an old version: a crash right after that rename must not leave a
  // placed file whose bytes were never written, and the old version gone. A
  // new file needs no sync here: the manifest records it only after the
  // sync that precedes every save.
  FILE* f = download_stream;
  download_stream = nullptr;
  int written = fflush(f) == 0 && (!sync_to_disk || fsync(fileno(f)) == 0);
  if (fclose(f) != 0) written = 0;
  if (!ok) return download_failed;
  if (!written) {
    text.clear();
    text.append("Error in zarn_file_updater::download_file(), unable to write temporary file '");
    text.append(tmp_file_name);
    text.append("'.");
    library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
    return download_write_failed;
  }
  if (expected_hash) {
    // The listed hash is the only proof that these bytes are the published
    // file: anything else is discarded before it can be placed or run.
    char hex[65];
    zarn_update_sha256_final_hex(download_hash, hex);
    download_hash = nullptr;
    if (!hex[0] || strcasecmp(hex, expected_hash) != 0) {
      unlink(tmp_file_name);
      text.clear();
      text.append("Update refused: the SHA-256 of downloaded file '");
      text.append(name);
      text.append("' does not match the signed list; the download was discarded.");
      library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
      return download_failed;
    }
  }
  return download_ok;
}

int zarn_file_updater::download_data_callback(void* updater, const unsigned char* data,
                                              int length) {
  zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
  if (length <= 0) return 1;
  self->download_received += length;
  if (self->download_expected >= 0) {
    // A wrong length is abandoned as soon as it shows.
    if ((self->download_announced >= 0 && self->download_announced != self->download_expected) ||
        self->download_received > self->download_expected) {
      self->download_too_long = 1;
      return 0;
    }
  }
  if (!self->download_stream) return 0;
  if (self->download_hash &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(self->download_hash), data, (size_t)length) != 1)
    return 0;
  if (fwrite(data, 1, (size_t)length, self->download_stream) != (size_t)length) {
    library_code_notify(
        "Warning in zarn_file_updater::download_data_callback(), unable to write all data to "
        "disk.  Bailing.",
        ZARN_NOTIFY_FAILED, notify_code);
    return 0;
  }
  return 1;
}

void zarn_file_updater::download_progress_callback(void* updater, int received, int total) {
  zarn_file_updater* self = static_cast<zarn_file_updater*>(updater);
  self->download_announced = total;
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

void zarn_file_updater::remote_manifest_download_progress_callback(void* updater, int received,
                                                                   int total) {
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
  for (int i = 0; i < n; i++) total_bytes += entries.at(i)->size;
  files_to_update = n;
  clear_file_save();

  Buffer destination, message;
  char text[120];
  for (int i = 0; i < n; i++) {
    const quv_file_manifest_entry* entry = entries.at(i);
    const char* name = entry->name;
    message.clear();
    message.append("Unable to update file '");
    message.append(name);
    if (!zarn_update_name_is_safe(name)) {
      message.append("' - unsafe file name.");
      user_print_status(message);
      other_failures++;
      bytes_processed += entry->size;
      continue;
    }
    build_destination_path(destination, destination_dir, name);
    if (verbose) {
      Buffer updating;
      updating.append("Updating file '");
      updating.append(name);
      updating.append("'.");
      user_print_status(updating);
    }
    if (!zarn_recursive_mkdir(destination, directory_mode, nullptr)) {
      message.append("' - cannot create directory.");
      user_print_status(message);
      other_failures++;
      continue;
    }

    struct stat old_version;
    int replacing = lstat(destination, &old_version) == 0;
    const char* expected_hash = hashes_required() ? (entry->hash ? entry->hash : "") : nullptr;
    download_outcome outcome =
        download_into_tmp(host, root, name, entry->size, expected_hash, replacing);
    int64_t tmp_size = -1;
    if (outcome == download_ok) {
      zarn_file_stat_info info;
      memset(&info, 0, sizeof info);
      if (zarn_filename_get_file_info(tmp_file_name, &info)) tmp_size = info.size;
      if (tmp_size != entry->size) outcome = download_failed;
    }
    bytes_processed += entry->size;
    if (verbose) {
      snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", bytes_processed, total_bytes);
      user_print_status(text);
    }

    quv_file_manifest_entry* old_records =
        outcome == download_ok ? detach_records_to_replace(entry) : nullptr;
    if (outcome == download_ok && rename(tmp_file_name, destination) == 0) {
      quv_free_entry_list(&old_records);
      local_manifest.update_entry(entry);
      bytes_updated += entry->size;
      files_updated++;
      manifest_dirty = 1;
      try_file_save();
      progress_bytes = bytes_processed + current_file_bytes;
      if (overall_progress_callback) overall_progress_callback(user_data, progress_bytes, total_bytes);
    } else if (outcome != download_failed) {
      // The old version and its manifest entry stay as they were.
      if (old_records) {
        local_manifest.attach_entries(old_records);
        manifest_dirty = 1;
      }
      message.append("' - cannot write new version.");
      user_print_status(message);
      other_failures++;
    } else {
      message.append("' - download failed.");
      user_print_status(message);
      download_failures++;
      if (verbose) {
        if (download_too_long && download_announced >= 0 && download_announced != entry->size)
          snprintf(text, sizeof text, "Listed size %d bytes, server announced %lld bytes.",
                   entry->size, (long long)download_announced);
        else if (download_too_long)
          snprintf(text, sizeof text, "Listed size %d bytes, received %lld bytes or more.",
                   entry->size, (long long)download_received);
        else if (tmp_size >= 0)
          snprintf(text, sizeof text, "Listed size %d bytes, received %lld bytes.", entry->size,
                   (long long)tmp_size);
        else
          text[0] = '\0';
        if (text[0]) user_print_status(text);
      }
    }
    if (delay_between_files > 0) zarn_sleep_ms(delay_between_files);
  }
  finish_file_save();
  return zarn_update_finished;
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
  int n = zarn_update_fetch_list(fetcher, server, path, trusted_public_key, serial_file.c_str(),
                                 now());
  if (n < 0) {
    message.append("Error fetching update file '");
    message.append(list);
    message.append("' from remote server, aborting update.");
    user_print_status(message);
    return zarn_update_fetch_failed;
  }
  remote_records = n;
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
    if (should_update(e)) selection.push(e);
  }
  files_to_update = selection.count();
  if (files_to_update == 1) {
    user_print_status("One file to update.");
  } else if (files_to_update > 1) {
    snprintf(text, sizeof text, "%d files to update.", files_to_update);
    user_print_status(text);
  } else {
    if (verbose) user_print_status("Everything appears to be up to date already.");
    return zarn_update_finished;
  }
  return update(host, root, selection);
}

// ---- records of files being replaced ----------------------------------------------------

// The saved manifest must never record a version that is not the file on
// disk. Before a new version is renamed over a recorded file, that file's
// records are taken out of the manifest and the manifest saved without them;
// the new version is recorded with the next save after its placement, or the
// old records come back (and are saved with the next save) when the rename
// fails. A crash in between only leaves the file unrecorded, and it is
// downloaded again. A new file needs none of this: it is unrecorded until
// placed. Returns the detached records (owned by the caller), or null.
quv_file_manifest_entry* zarn_file_updater::detach_records_to_replace(
    const quv_file_manifest_entry* entry) {
  if (!manifest_file_name || !local_manifest.get(entry)) return nullptr;
  quv_file_manifest_entry* detached = local_manifest.detach_entries(entry->name);
  if (verbose) user_print_status("Saving file manifest.");
  save_or_exit();
  last_save_time = now();
  return detached;
}

// ---- manifest save rules -------------------------------------------------------------

void zarn_file_updater::save_or_exit() {
  sync_destination_file_system(destination_dir);
  if (!local_manifest.save_file(manifest_file_name)) {
    user_print_status("Error - unable to save manifest file.  Bailing out.");
    exit(1);
  }
  manifest_dirty = 0;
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
