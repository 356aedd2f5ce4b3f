// One download into a temporary file slot of the store, the step every
// transfer shares (one at a time or over the pool, raw or rebuilt from an
// object or patch): open the slot, take the body's bytes (hashed as they
// are written, a wrong length abandoned as soon as it shows), write it out,
// check it (listed SHA-256 and size), and conclude: place and record it,
// queue it behind the common sync, or report and count the failure.
//
// Owns: nothing beyond the zarn_slot_download the caller holds (its stream,
// hash context and buffer; zarn_slot_download_free releases them). The slot
// and what becomes of its file are the store's (update/store/update_store.h,
// steps 2, 4 and 5). Promises: nothing is synced or renamed here; a
// download that fails its check has its slot's file removed; every failure
// is reported (library_code_notify or the progress part) and counted.
#ifndef VANDREL_UPDATE_TRANSFER_SLOT_DOWNLOAD_H
#define VANDREL_UPDATE_TRANSFER_SLOT_DOWNLOAD_H

#include <cstdint>
#include <cstdio>

#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/progress/update_progress.h"
#include "update/store/update_store.h"

enum zarn_download_outcome {
  zarn_download_ok,           // the temporary file holds the body, closed
  zarn_download_failed,       // transfer failed, or the size is wrong
  zarn_download_write_failed  // the temporary file could not be written out
};

// One download into a temporary file slot: its stream and the counts
// that decide its outcome.
struct zarn_slot_download {
  int slot = 0;                 // the temporary file slot
  FILE* stream = nullptr;       // the temporary file being written
  int64_t expected = -1;        // listed size, -1 when unknown
  int64_t announced = -1;       // the server's Content-Length, -1 when none
  int64_t received = 0;         // body bytes offered so far
  int too_long = 0;             // 1 when the body passed the listed size
  int check_failed = 0;         // 1 when the whole body failed its SHA-256 or size
  void* hash = nullptr;         // SHA-256 of the body so far (EVP_MD_CTX), or null
  std::string rebuilt_hash;     // a rebuilt file's SHA-256 (hex), computed as it was written
  // A failure of this machine's: the errno of the write (or the reserve of
  // a rebuild's room) that failed, 0 when none; and the object or patch the
  // file was being rebuilt from ("" for the file itself).
  int local_error = 0;
  std::string local_source;
  std::vector<char> buffer;     // the stream's buffer
};

// Closes d's stream (nothing written out) and frees its hash.
void zarn_slot_download_free(zarn_slot_download& d);
// Opens d's slot (or takes fd, already open on it) for a new body and
// resets d; with expected_hash, a SHA-256 of the body is kept. 0 (reported)
// when it cannot be opened.
int zarn_slot_open(zarn_update_store& store, zarn_slot_download& d, int64_t expected_size,
                   const char* expected_hash, int fd = -1);
// Starts d's hash over (a body that starts again from byte 0); a hash that
// cannot start again goes (the check then fails).
void zarn_slot_restart_hash(zarn_slot_download& d);
// Hashes and writes a piece of d's body; 0 ends the download: a length
// that turned out wrong, or a write that failed (reported; its errno kept
// in d.local_error).
int zarn_slot_take(zarn_slot_download& d, const unsigned char* data, int length);
// Writes out, cuts to what was written (a reused file may have been longer)
// and closes d's temporary file. 0 when its bytes could not all be written
// (the errno in d.local_error).
int zarn_slot_close(zarn_slot_download& d);
// Reports that the temporary file (tmp_file_name) could not be written out.
void zarn_slot_report_write_failure(const char* tmp_file_name);
// After d's transfer ended with outcome: the checks (with expected_hash its
// SHA-256 must be that, and its size the listed size), then place and
// record, or queue it when it replaces a file already there (replacing),
// or report the failure. Counts the entry's listed size as processed. A
// failure with d.local_error set is this machine's: after the usual report
// line, the store's report of the write (what failed, the figures, what to
// do); any other failed download is the server's or the network's. Each
// failure is noted for the summary with whose fault it is.
// Returns 1 when d's slot is queued for placement, 0 when the slot is free
// again.
int zarn_slot_conclude(zarn_update_store& store, zarn_update_progress& progress,
                       zarn_slot_download& d, const quv_file_manifest_entry* entry,
                       const char* expected_hash, int replacing, zarn_download_outcome outcome);

#endif
