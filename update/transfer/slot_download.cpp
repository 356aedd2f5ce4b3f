// One download into a temporary file slot: open, take, close, check, conclude.
#include "update/transfer/slot_download.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/debug_log.h"
#include "core/buffer.h"
#include "update/trusted_update.h"

namespace {

const int notify_code = 12;  // manifests and update
// Write buffer of the temporary file: a body arrives in 8 KiB pieces and
// is written in 32 KiB ones. Larger writes cost more system time, not less:
// the bytes have left the processor's caches before the kernel copies them.
const size_t tmp_write_buffer = 32 * 1024;

// The checks of d once complete: with expected_hash its SHA-256 must be
// that (otherwise it is discarded), and its size the listed size.
// *tmp_size: the size found, or -1.
zarn_download_outcome check_download(zarn_update_store& store, zarn_slot_download& d,
                                     const quv_file_manifest_entry* entry,
                                     const char* expected_hash, int64_t* tmp_size) {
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
      d.check_failed = 1;
      store.remove_slot(d.slot);
      Buffer text;
      text.append("Update refused: the SHA-256 of downloaded file '");
      text.append(entry->name);
      text.append("' does not match the signed list; the download was discarded.");
      library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
      return zarn_download_failed;
    }
  }
  *tmp_size = store.slot_size(d.slot);
  if (*tmp_size != entry->size) d.check_failed = 1;
  return *tmp_size == entry->size ? zarn_download_ok : zarn_download_failed;
}

}  // namespace

void zarn_slot_download_free(zarn_slot_download& d) {
  if (d.stream) fclose(d.stream);
  d.stream = nullptr;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(d.hash));
  d.hash = nullptr;
}

int zarn_slot_open(zarn_update_store& store, zarn_slot_download& d, int64_t expected_size,
                   const char* expected_hash, int fd) {
  if (!store.tmp_file_name()) {
    if (fd >= 0) close(fd);
    library_code_notify("Error in zarn_file_updater::download_file(), no temporary file name.",
                        ZARN_NOTIFY_MISUSE, notify_code);
    return 0;
  }
  if (fd < 0) fd = store.open_slot(d.slot);
  d.stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!d.stream) {
    // This machine's: reported with the file's failure.
    d.local_error = errno ? errno : EIO;
    d.local_source.clear();
    if (fd >= 0) close(fd);
    Buffer text;
    text.append("Error in zarn_file_updater::download_file(), unable to open temporary file '");
    text.append(store.tmp_file_name());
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
  d.check_failed = 0;
  d.local_error = 0;
  d.local_source.clear();
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(d.hash));
  d.hash = nullptr;
  if (expected_hash) {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    if (hash && EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(hash);
      hash = nullptr;
    }
    d.hash = hash;  // null: the check fails the download
  }
  return 1;
}

void zarn_slot_restart_hash(zarn_slot_download& d) {
  if (!d.hash) return;
  EVP_MD_CTX* hash = static_cast<EVP_MD_CTX*>(d.hash);
  if (EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(hash);
    d.hash = nullptr;  // the check fails the download
  }
}

int zarn_slot_take(zarn_slot_download& d, const unsigned char* data, int length) {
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
    d.local_error = errno ? errno : EIO;
    library_code_notify(
        "Warning in zarn_file_updater::download_data_callback(), unable to write all data to "
        "disk.  Bailing.",
        ZARN_NOTIFY_FAILED, notify_code);
    return 0;
  }
  return 1;
}

// Nothing is synced here: see the store's flush_placements.
int zarn_slot_close(zarn_slot_download& d) {
  FILE* f = d.stream;
  d.stream = nullptr;
  int written = fflush(f) == 0;
  off_t length = written ? ftello(f) : -1;
  if (length < 0 || ftruncate(fileno(f), length) != 0) written = 0;
  if (!written && !d.local_error) d.local_error = errno ? errno : EIO;
  if (fclose(f) != 0) {
    if (written && !d.local_error) d.local_error = errno ? errno : EIO;
    written = 0;
  }
  return written;
}

void zarn_slot_report_write_failure(const char* tmp_file_name) {
  Buffer text;
  text.append("Error in zarn_file_updater::download_file(), unable to write temporary file '");
  text.append(tmp_file_name);
  text.append("'.");
  library_code_notify(text, ZARN_NOTIFY_FAILED, notify_code);
}

int zarn_slot_conclude(zarn_update_store& store, zarn_update_progress& progress,
                       zarn_slot_download& d, const quv_file_manifest_entry* entry,
                       const char* expected_hash, int replacing, zarn_download_outcome outcome) {
  zarn_update_counters& counters = progress.counters();
  int64_t tmp_size = -1;
  if (outcome == zarn_download_ok) outcome = check_download(store, d, entry, expected_hash, &tmp_size);
  counters.bytes_processed += entry->size;
  if (progress.verbose()) {
    char text[120];
    snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", counters.bytes_processed,
             counters.total_bytes);
    progress.say(text);
  }
  if (outcome == zarn_download_failed) {
    progress.download_failure(entry, d.too_long, d.announced, d.received, tmp_size);
    if (!d.local_error) progress.failed(entry, zarn_update_fault_remote, zarn_update_remote_cure);
  } else if (outcome == zarn_download_ok && replacing) {
    store.wait_for_placement(entry, d.slot);
    return 1;
  } else if (outcome == zarn_download_ok && store.place(entry, d.slot)) {
    // A new name needs no sync of its own: the manifest on disk vouches
    // for it only after the sync before the save that records it.
    store.record_placement(entry);
    return 0;
  } else {
    // The old version and its record stay as they were.
    if (outcome == zarn_download_ok)
      store.report_not_placed(entry, errno, "' - cannot write new version.");
    else
      progress.update_failure(entry, "' - cannot write new version.");
    counters.other_failures++;
  }
  store.remove_slot(d.slot);
  if (d.local_error && outcome != zarn_download_ok) {
    // After the slot's bytes went: the figures are those a next run meets.
    std::string cure = store.report_write_failure(entry, d.slot, d.local_source.c_str(), d.local_error);
    progress.failed(entry, zarn_update_fault_local, cure);
  }
  return 0;
}
